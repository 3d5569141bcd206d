/*
 * Opens a disc image for ImageStream read-only, accepting only regular files, and records its
 * descriptor, size and path; the destructor closes the descriptor.
 */
#include "platform/last_error.h"
#include "platform/text.h"
#include "recording/disc_recording.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace disc {

ImageStream::~ImageStream() {
    if (fd >= 0) {
        ::close(fd);
    }
}

DWORD ImageStream::Open(const std::wstring& name) {
    // A second Open on the same object is refused and the first file stays open.
    if (fd >= 0) {
        return E_UNEXPECTED;
    }
    const int opened = ::open(platform::to_utf8(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) {
        return HRESULT_FROM_WIN32(platform::win32_from_errno(errno));
    }
    struct stat info {};
    int err = 0;
    if (::fstat(opened, &info) != 0) {
        err = errno;
    } else if (!S_ISREG(info.st_mode)) {
        // A directory reports EISDIR and any other non-regular file, such as a device, EINVAL;
        // both then go through the same errno-to-Win32 mapping as an fstat failure.
        err = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    }
    if (err != 0) {
        ::close(opened);
        return HRESULT_FROM_WIN32(platform::win32_from_errno(err));
    }
    // The fields are set only after every check passes, so a failed Open leaves the object
    // unopened and Open can be tried again.
    fd = opened;
    size = static_cast<std::uint64_t>(info.st_size);
    path = name;
    return S_OK;
}

} // namespace disc
