/*
 * Tests the mapping from errno to Win32 error codes and the per-thread last-error value. A table
 * fixes the known pairs, unmapped values must fall back to one general-failure code, and no
 * nonzero errno may read as success. The last tests check that the value is kept per thread and
 * that the scope guard restores it.
 */
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

struct ErrnoCase {
    int err;
    DWORD code;
};

// Several errno values share one code: EACCES and EPERM give ERROR_ACCESS_DENIED, ENOSPC and EFBIG
// give ERROR_DISK_FULL, and ENXIO, ENODEV and ENOMEDIUM give ERROR_NOT_READY.
const ErrnoCase kErrnoCases[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENOSPC, ERROR_DISK_FULL},
    {EBUSY, ERROR_BUSY},
    {EIO, ERROR_IO_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EBADF, ERROR_INVALID_HANDLE},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {ENXIO, ERROR_NOT_READY},
    {ENODEV, ERROR_NOT_READY},
    {ENOMEDIUM, ERROR_NOT_READY},
    {EFBIG, ERROR_DISK_FULL},
    {ETIMEDOUT, ERROR_TIMEOUT},
    {ENOSYS, ERROR_NOT_SUPPORTED},
};

TEST(Win32FromErrno, MapsKnownErrnoValues) {
    for (const auto& c : kErrnoCases)
        EXPECT_EQ(platform::win32_from_errno(c.err), c.code) << "errno " << c.err;
}

TEST(Win32FromErrno, UnmappedErrnoIsGeneralFailureNeverSuccess) {
    // The list mixes named errno values with the plain number 4095, and each must map to
    // ERROR_GEN_FAILURE.
    for (int err : {ECHILD, EDOM, ERANGE, ENOLINK, EPROTO, 4095})
        EXPECT_EQ(platform::win32_from_errno(err), ERROR_GEN_FAILURE) << "errno " << err;
    // No errno value other than 0 may read as success.
    for (int err = 1; err < 200; ++err)
        EXPECT_NE(platform::win32_from_errno(err), ERROR_SUCCESS) << "errno " << err;
}

TEST(LastError, SetFromErrnoSetsAndReturnsTheCode) {
    errno = ENOENT;
    // The call both stores the mapped code and returns it.
    EXPECT_EQ(platform::set_last_error_from_errno(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// A new thread starts at 0, and the 99 it sets must not reach the main thread's 1234.
TEST(LastError, IsPerThread) {
    SetLastError(1234);
    DWORD seen_in_thread = 0;
    std::thread t([&] {
        seen_in_thread = GetLastError();
        SetLastError(99);
    });
    t.join();
    EXPECT_EQ(seen_in_thread, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(LastError, KeeperRestoresValueChangedInsideScope) {
    SetLastError(ERROR_ACCESS_DENIED);
    {
        // The keeper saves the value when constructed and writes it back when destroyed, undoing
        // the ERROR_DISK_FULL set inside the scope.
        platform::LastErrorKeeper keep;
        SetLastError(ERROR_DISK_FULL);
    }
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

} // namespace
