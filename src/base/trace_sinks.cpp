// Where trace lines go: the log file, the debugger-output channel (syslog) and the console.
#include "base/trace_impl.h"
#include "platform/text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace CvBase {
namespace {

// The log often lies in a shared temporary folder, and the program runs as root: never follow
// a planted link, never write into someone else's file or a second name of another file.
int OpenLogFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return -1;
    }
    return fd;
}

int OpenLogFileCreatingFolders(const std::wstring& path) {
    const std::string narrow = platform::to_utf8(path);
    int fd = OpenLogFile(narrow);
    if (fd < 0 && CreateLogFolders(path)) {
        fd = OpenLogFile(narrow);
    }
    return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void SyslogText(const char* text) {
    std::string_view view(text);
    while (!view.empty() && (view.back() == '\n' || view.back() == '\r')) {
        view.remove_suffix(1);
    }
    syslog(LOG_USER | LOG_DEBUG, "%.*s", static_cast<int>(view.size()), view.data());
}

std::atomic<DebugTextReceiver> g_receiver{nullptr};

using DebugOutputFunction = void (*)(const char*);

} // namespace

bool CreateLogFolders(const std::wstring& path) {
    const std::string copy = platform::to_utf8(path);
    std::size_t pos = 0;
    while (pos < copy.size() && copy[pos] == '/') {
        ++pos;
    }
    if (pos >= copy.size()) {
        return false;
    }
    for (; pos < copy.size(); ++pos) {
        if (copy[pos] != '/' || copy[pos - 1] == '/') {
            continue;
        }
        // Private to the user, unlike the open folders of the original: the trace may land
        // in a shared temporary folder.
        if (mkdir(copy.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

bool AppendToLogFile(const std::wstring& path, std::string_view bytes) {
    const int fd = OpenLogFileCreatingFolders(path);
    if (fd < 0) {
        return false;
    }
    const bool written = WriteAll(fd, bytes);
    close(fd);
    return written;
}

bool StartLogFile(const std::wstring& path, bool keep, std::string_view prefix) {
    const int fd = OpenLogFileCreatingFolders(path);
    if (fd < 0) {
        return false;
    }
    // Emptied only after the checks of the open, so a foreign file is never cut.
    bool ok = keep || ftruncate(fd, 0) == 0;
    if (ok && !prefix.empty()) {
        ok = WriteAll(fd, prefix);
    }
    close(fd);
    return ok;
}

void OutputDebugStringA(const char* text) {
    if (text == nullptr) {
        return;
    }
    if (DebugTextReceiver receiver = g_receiver.load()) {
        receiver(text);
        return;
    }
    SyslogText(text);
}

DebugTextReceiver SetOutputDebugStringReceiver(DebugTextReceiver receiver) {
    return g_receiver.exchange(receiver);
}

void DebugOutput(const char* text) {
    // A program may route its debugger output itself by exporting this function.
    static const DebugOutputFunction chosen = [] {
        auto exported = reinterpret_cast<DebugOutputFunction>(dlsym(RTLD_DEFAULT, "CvOutputDebugString"));
        return exported != nullptr ? exported : &OutputDebugStringA;
    }();
    chosen(text);
}

} // namespace CvBase
