/*
 * Keeps a Windows-style last error per thread and translates POSIX errno values into Windows error
 * codes. set_last_error_from_errno joins the two: it maps the current errno, stores the result for
 * the calling thread and returns it.
 */
#include "platform/last_error.h"

#include <cerrno>

namespace {
// Each thread starts at ERROR_SUCCESS and sees only its own code.
thread_local DWORD t_last_error = ERROR_SUCCESS;
} // namespace

DWORD GetLastError() {
    return t_last_error;
}

void SetLastError(DWORD code) {
    t_last_error = code;
}

namespace platform {

// Values with no case here become ERROR_GEN_FAILURE. EACCES, EPERM and EISDIR all give
// ERROR_ACCESS_DENIED.
DWORD win32_from_errno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        return ERROR_NOT_READY;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    // A lock held by someone else: the closest Windows outcome of a refused lock.
    case EAGAIN:
        return ERROR_LOCK_VIOLATION;
    case EMEDIUMTYPE:
        return ERROR_UNRECOGNIZED_MEDIA;
    case ENOSYS:
    case EOPNOTSUPP:
        return ERROR_NOT_SUPPORTED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
    case EFAULT:
        return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
        return ERROR_BUSY;
    case EIO:
        return ERROR_IO_DEVICE;
    case ESPIPE:
        return ERROR_NEGATIVE_SEEK;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case ECANCELED:
    case EINTR:
        return ERROR_OPERATION_ABORTED;
    case EILSEQ:
        return ERROR_INVALID_DATA;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Reads errno when called, so it must run before anything else can change errno.
DWORD set_last_error_from_errno() {
    const DWORD code = win32_from_errno(errno);
    SetLastError(code);
    return code;
}

} // namespace platform
