/*
 * Thin wrappers over the POSIX calls the USB code makes, reached through DeviceIo(), which returns
 * whatever SetDeviceIo installed or the built-in system_io. Installing another object redirects
 * every later call.
 */
#include "usb/device_io.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace usb {

int IDeviceIo::Open(const std::string& path, int flags) {
    // O_CLOEXEC is added to every open so descriptors do not pass to child processes across exec.
    return ::open(path.c_str(), flags | O_CLOEXEC);
}
int IDeviceIo::Close(int fd) {
    return ::close(fd);
}
int IDeviceIo::Fstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}
off_t IDeviceIo::Seek(int fd, off_t offset) {
    return ::lseek(fd, offset, SEEK_SET);
}
ssize_t IDeviceIo::Write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}
ssize_t IDeviceIo::ReadAt(int fd, void* data, std::size_t size, off_t offset) {
    return ::pread(fd, data, size, offset);
}
int IDeviceIo::Ioctl(int fd, unsigned long request, void* argument) {
    return ::ioctl(fd, request, argument);
}
int IDeviceIo::Fsync(int fd) {
    return ::fsync(fd);
}
int IDeviceIo::Unmount(const std::string& target) {
    // UMOUNT_NOFOLLOW refuses a target whose last component is a symlink.
    return ::umount2(target.c_str(), UMOUNT_NOFOLLOW);
}
void IDeviceIo::Sleep(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

namespace {
IDeviceIo system_io;
std::atomic<IDeviceIo*> current_io{&system_io};
} // namespace

IDeviceIo& DeviceIo() {
    return *current_io.load();
}

IDeviceIo* SetDeviceIo(IDeviceIo* io) {
    // Null restores the system object. The previous pointer is returned so a caller can put it
    // back; code already holding a reference from DeviceIo() keeps using the old object.
    return current_io.exchange(io ? io : &system_io);
}

} // namespace usb
