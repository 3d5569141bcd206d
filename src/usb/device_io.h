// The system calls the drive code makes on block devices and mounts, behind one seam.
//
// The program uses the system's calls. Tests install a derived object that fails chosen calls
// (short writes, EIO on the n-th write, a vanished device) to prove the retry and release paths.
// Every call returns what the system call returns and leaves errno set on failure.
#pragma once
#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace usb {

class IDeviceIo {
public:
    virtual ~IDeviceIo() = default;

    virtual int Open(const std::string& path, int flags);
    virtual int Close(int fd);
    virtual int Fstat(int fd, struct stat* st);
    // SEEK_SET only.
    virtual off_t Seek(int fd, off_t offset);
    virtual ssize_t Write(int fd, const void* data, std::size_t size);
    virtual ssize_t ReadAt(int fd, void* data, std::size_t size, off_t offset);
    virtual int Ioctl(int fd, unsigned long request, void* argument);
    virtual int Fsync(int fd);
    // umount2 without MNT_FORCE or MNT_DETACH: a busy file system stays mounted.
    virtual int Unmount(const std::string& target);
    virtual void Sleep(unsigned milliseconds);
};

// The I/O in force for the process.
IDeviceIo& DeviceIo();
// Tests only: installs `io` (null: the system's again) and returns the previous one.
IDeviceIo* SetDeviceIo(IDeviceIo* io);

} // namespace usb
