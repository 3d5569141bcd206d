#include "base/crash_dump_file.h"

#include "base/cv_error.h"
#include "platform/last_error.h"
#include "platform/message_catalog.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wformat.h"

#include <atomic>
#include <cwchar>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CvBase {
namespace {

constexpr DWORD kNameCapacity = 520;

std::atomic<MiniDumpWriter> g_writer{platform::write_process_dump};

// A fault inside the dump writer ends the dump, not the process.
struct DumpWriterFault {
    unsigned code;
};

void dump_writer_translator(unsigned code, EXCEPTION_POINTERS*) {
    throw DumpWriterFault{code};
}

} // namespace

MiniDumpWriter SetMiniDumpWriter(MiniDumpWriter writer) {
    return g_writer.exchange(writer);
}

std::wstring MakeDumpFileName() {
    wchar_t module[kNameCapacity];
    const DWORD length = GetModuleFileNameW(nullptr, module, kNameCapacity);
    // A path cut at the buffer's end would give a wrong name; treat it as no path.
    std::wstring name =
        length == 0 || length >= kNameCapacity ? std::wstring(L"dmpfile") : std::wstring(module, length);

    const std::size_t slash = name.rfind(L'/');
    if (slash != std::wstring::npos)
        name.erase(0, slash + 1);
    const std::size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos)
        name.erase(dot);
    name += platform::wformat(L"-%08X.dmp", static_cast<DWORD>(GetTickCount64() & 0xFFFFFFFFu));

    const std::wstring folder = platform::private_temp_folder();
    if (folder.empty() || folder.size() + name.size() >= kNameCapacity)
        return {};
    return folder + name;
}

bool WriteMiniDump(int file, EXCEPTION_POINTERS* pointers) {
    const _se_translator_function previous = _set_se_translator(dump_writer_translator);
    bool written = false;
    try {
        const MiniDumpWriter writer = g_writer.load();
        if (writer == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
        } else {
            written = writer(file, pointers, platform::DumpKind::FullMemory);
            if (!written) {
                // One normal dump in place of the refused full one, not after its remains.
                const DWORD full_error = GetLastError();
                if (lseek(file, 0, SEEK_SET) == 0 && ftruncate(file, 0) == 0)
                    written = writer(file, pointers, platform::DumpKind::Normal);
                else
                    SetLastError(full_error);
            }
        }
    } catch (const DumpWriterFault& fault) {
        SetLastError(fault.code);
        written = false;
    }
    _set_se_translator(previous);
    return written;
}

std::wstring WriteCrashDump(EXCEPTION_POINTERS* pointers) {
    const std::wstring path = MakeDumpFileName();
    if (path.empty())
        return kCantCreateDumpFile;
    const int fd = open(platform::to_utf8(path).c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return kCantCreateDumpFile;
    // Created always, but like a file opened for writing with read sharing only: a dump another
    // thread is still writing under the same name is not overwritten.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        ftruncate(fd, 0) != 0 || fchmod(fd, 0600) != 0) {
        close(fd);
        return kCantCreateDumpFile;
    }
    std::wstring result = WriteMiniDump(fd, pointers) ? path : FormatErrorCode(GetLastError());
    close(fd);
    return result;
}

} // namespace CvBase
