/*
 * Answers Windows-style process queries from Linux sources: the executable path from
 * /proc/self/exe, a monotonic millisecond tick, the process, thread and session ids, and the
 * shared and per-user temporary folders. Failures return 0, false or an empty string, with the
 * last error either mapped from errno or set to a Windows code. executable_path feeds both
 * GetModuleFileNameW and the cached installation folder. shared_temp_folder feeds both
 * GetTempPathW and private_temp_folder, which checks its folder by name and then again through an
 * opened descriptor.
 */
#include "platform/process.h"

#include "platform/last_error.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// readlink adds no zero and does not report truncation, so a result that fills the buffer may be
// cut. The buffer starts at 256 and doubles, and the loop gives up once it passes 65536. An empty
// result means failure.
std::string executable_path() {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return {};
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() > (1u << 16))
            return {};
        buf.resize(buf.size() * 2);
    }
}

// Copies `text` with its zero when it fits; the Windows shape of "characters written".
DWORD copy_out(const std::wstring& text, wchar_t* buffer, DWORD capacity) {
    // The +1 is the zero: a 10-character text needs capacity 11. With capacity 10, nothing is
    // written and 0 is returned.
    if (text.size() + 1 > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

std::string shared_temp_folder() {
    for (const char* name : {"TMPDIR", "TMP"}) {
        const char* v = std::getenv(name);
        // An empty variable counts as unset, so an empty TMPDIR falls through to TMP and then to
        // /tmp/. Because the value is non-empty, back() below is valid.
        if (v && *v) {
            std::string s = v;
            if (s.back() != '/')
                s += '/';
            return s;
        }
    }
    return "/tmp/";
}

// Only the owner may use it: a real folder (not a link), ours, no access for group or others.
bool private_enough(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

} // namespace

DWORD GetModuleFileNameW(void* module, wchar_t* buffer, DWORD capacity) {
    if (module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE); // only the main module is known
        return 0;
    }
    // A null buffer passes only with capacity 0, which then ends in ERROR_INSUFFICIENT_BUFFER
    // below.
    if (buffer == nullptr && capacity != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string path = executable_path();
    if (path.empty()) {
        platform::set_last_error_from_errno();
        return 0;
    }
    const std::wstring wide = platform::from_utf8(path);
    if (capacity == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // With a 12-character path and capacity 8, 7 characters and the zero are written and 8 is
    // returned. A success is always below capacity, so callers can tell the two apart.
    if (wide.size() + 1 > capacity) {
        // Cut like Windows: capacity-1 characters and the zero, result = capacity.
        wide.copy(buffer, capacity - 1);
        buffer[capacity - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return capacity;
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = L'\0';
    return static_cast<DWORD>(wide.size());
}

std::uint64_t GetTickCount64() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250 ms; parts below a millisecond are dropped.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

bool ProcessIdToSessionId(DWORD pid, DWORD* session) {
    if (session == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const pid_t sid = getsid(static_cast<pid_t>(pid));
    if (sid < 0) {
        platform::set_last_error_from_errno();
        return false;
    }
    *session = static_cast<DWORD>(sid);
    return true;
}

DWORD GetTempPathW(DWORD capacity, wchar_t* buffer) {
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return copy_out(platform::from_utf8(shared_temp_folder()), buffer, capacity);
}

namespace platform {

const std::string& installation_folder() {
    // Computed on the first call and kept for the life of the process. Without a usable path the
    // result is "./", so it always ends in a slash.
    static const std::string folder = [] {
        std::string path = executable_path();
        const std::size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos)
            return std::string("./");
        return path.substr(0, slash + 1);
    }();
    return folder;
}

std::wstring private_temp_folder() {
    const std::string path = shared_temp_folder() + "corvane-" + std::to_string(geteuid());
    // EEXIST is accepted because the folder may already exist. Its type, owner and mode are then
    // checked below instead of assumed.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        set_last_error_from_errno();
        return {};
    }
    struct stat link_st {};
    // lstat does not follow a symlink, so a link at this name fails private_enough.
    if (lstat(path.c_str(), &link_st) != 0) {
        set_last_error_from_errno();
        return {};
    }
    if (!private_enough(link_st)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    // Check the folder actually opened as well: the name may have been swapped in between.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // O_NOFOLLOW gives ELOOP on a symlink and O_DIRECTORY gives ENOTDIR on a non-folder. Both
        // are reported as access denied.
        if (errno == ELOOP || errno == ENOTDIR)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            set_last_error_from_errno();
        return {};
    }
    struct stat st {};
    // A matching device and inode tie the opened folder to the entry that lstat saw.
    const bool ok = fstat(fd, &st) == 0 && private_enough(st) && st.st_dev == link_st.st_dev &&
                    st.st_ino == link_st.st_ino;
    close(fd);
    if (!ok) {
        SetLastError(ERROR_ACCESS_DENIED);
        return {};
    }
    return from_utf8(path + "/");
}

} // namespace platform
