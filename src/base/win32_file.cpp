// CWin32Handle and CWin32File over file descriptors.
#include "base/cv_error.h"
#include "base/win32_objects.h"
#include "platform/last_error.h"
#include "platform/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CvBase {
namespace {

constexpr wchar_t kOpenEx[] = L"CvBase::CWin32File::Open_Ex";
constexpr wchar_t kReadEx[] = L"CvBase::CWin32File::Read_Ex";

// Stores the errno translated to a Win32 code as the last error and then raises that same code
// with the caller's function name and line, so callers of Open_Ex and Read_Ex see Win32 codes
// rather than errno values.
[[noreturn]] void RaiseErrno(int err, const wchar_t* function, int line) {
    SetLastError(platform::win32_from_errno(err));
    RaiseError(GetLastError(), CV_WFILE, line, function);
}

// Turns access bits into O_RDONLY, O_WRONLY or O_RDWR and the disposition into creation bits,
// returning -1 with `error` set for an unknown disposition. Example: GENERIC_READ|GENERIC_WRITE
// with OPEN_ALWAYS gives O_CLOEXEC|O_RDWR|O_CREAT|O_NOFOLLOW. No truncation flag is produced here,
// because Open_Ex truncates only after taking the lock.
int OpenFlags(DWORD access, DWORD disposition, DWORD flags, DWORD& error) {
    const bool read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    const bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    int result = O_CLOEXEC | (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
    case CREATE_NEW:
        result |= O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // A file we may create is never reached through a link someone planted.
        result |= O_CREAT | O_NOFOLLOW;
        break;
    case OPEN_EXISTING:
        break;
    // Truncating needs write access, so a read-only TRUNCATE_EXISTING is refused as an invalid
    // parameter before anything is opened.
    case TRUNCATE_EXISTING:
        if (!write) {
            error = ERROR_INVALID_PARAMETER;
            return -1;
        }
        break;
    default:
        error = ERROR_INVALID_PARAMETER;
        return -1;
    }
    if (flags & FILE_FLAG_WRITE_THROUGH) {
        result |= O_DSYNC;
    }
    if (flags & FILE_FLAG_NO_BUFFERING) {
        result |= O_DIRECT;
    }
    return result;
}

} // namespace

CWin32Handle::~CWin32Handle() {
    // A handle whose ownsHandle_ is false is left open here, while Close closes any valid handle.
    if (ownsHandle_ && handle_ != INVALID_HANDLE_VALUE) {
        close(handle_);
    }
}

void CWin32Handle::Attach(HANDLE handle) {
    // The current handle is closed first, so attaching over an open file does not leak its
    // descriptor.
    Close();
    handle_ = handle;
}

HANDLE CWin32Handle::Detach() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
}

void CWin32Handle::Close() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        close(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

CWin32File::~CWin32File() = default;

void CWin32File::Open_Ex(const wchar_t* name, DWORD access, DWORD disposition, DWORD share,
                         const SECURITY_ATTRIBUTES* /*security*/, DWORD flags, HANDLE /*templateFile*/) {
    // The previous descriptor is dropped first, and name_ is recorded before opening, so GetName
    // reports the attempted name even when the open raises.
    Close();
    name_ = name != nullptr ? name : L"";
    DWORD error = 0;
    const int open_flags = OpenFlags(access, disposition, flags, error);
    if (open_flags < 0) {
        SetLastError(error);
        RaiseError(error, CV_WFILE, __LINE__, kOpenEx);
    }
    const std::string path = platform::to_utf8(name_);
    int fd;
    // Retried only on EINTR; mode 0600 matters only when O_CREAT actually creates the file.
    do {
        fd = open(path.c_str(), open_flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        RaiseErrno(errno, kOpenEx, __LINE__);
    }
    // Sharing before truncation: a refused open must leave the holder's file alone.
    if (flock(fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        // EWOULDBLOCK from the non-blocking lock means another open holds a conflicting lock and
        // becomes 32; any other lock failure raises its errno translation. The descriptor is
        // already closed, so neither lock nor handle outlives the raise.
        if (err == EWOULDBLOCK) {
            SetLastError(ERROR_SHARING_VIOLATION);
            RaiseError(ERROR_SHARING_VIOLATION, CV_WFILE, __LINE__, kOpenEx);
        }
        RaiseErrno(err, kOpenEx, __LINE__);
    }
    if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
        if (ftruncate(fd, 0) != 0) {
            const int err = errno;
            close(fd);
            RaiseErrno(err, kOpenEx, __LINE__);
        }
    }
    // handle_ is set only once every check has passed, so an Open_Ex that raises leaves the object
    // closed.
    handle_ = fd;
}

void CWin32File::Read_Ex(void* buffer, DWORD count) {
    auto* out = static_cast<unsigned char*>(buffer);
    if (count == 0) {
        // Nothing to read, but a bad handle still fails.
        if (read(handle_, out, 0) < 0) {
            RaiseErrno(errno, kReadEx, __LINE__);
        }
        return;
    }
    DWORD done = 0;
    // Loops until `count` bytes have arrived, retrying EINTR; a 0 return or any other error stops
    // it. Example: count 10 with 4 bytes left reads 4, then 0, and raises 38 with those 4 bytes
    // already in the buffer.
    while (done < count) {
        const ssize_t n = read(handle_, out + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<DWORD>(n);
    }
    // A short read is end of file, whatever stopped it.
    if (done < count) {
        SetLastError(ERROR_HANDLE_EOF);
        RaiseError(ERROR_HANDLE_EOF, CV_WFILE, __LINE__, kReadEx);
    }
}

DWORD CWin32File::GetSize(DWORD* high) {
    struct stat st {};
    // On failure the last error comes from errno and *high is zeroed, so a caller never reads an
    // unset high half.
    if (fstat(handle_, &st) != 0) {
        platform::set_last_error_from_errno();
        if (high != nullptr) {
            *high = 0;
        }
        return INVALID_FILE_SIZE;
    }
    // Example: a 5 GiB file, 0x140000000 bytes, gives *high 1 and returns 0x40000000.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (high != nullptr) {
        *high = static_cast<DWORD>(size >> 32);
    }
    // A size whose low half is all ones is told from a failure by the last error.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

} // namespace CvBase
