/*
 * Owns one drive descriptor together with the path, exclusivity flag and disk identity it was
 * opened with, and closes it through usb::DeviceIo when the holder is released, moved over or
 * destroyed; copies are deleted so only one holder can close a given descriptor.
 */
#include "usb/drive_handle.h"

#include "usb/device_io.h"

#include <utility>

// Any negative handle is stored as -1, so IsValid and Release treat it as an empty holder.
DriveHandle::DriveHandle(int handle, bool unlockOnClose, std::string path, bool exclusive,
                         usb::DiskIdentity identity)
    : handle(handle < 0 ? -1 : handle), unlockOnClose(unlockOnClose), exclusive(exclusive),
      path(std::move(path)), identity(std::move(identity)) {}

DriveHandle::~DriveHandle() {
    Release();
}

DriveHandle::DriveHandle(DriveHandle&& other) noexcept
    : handle(std::exchange(other.handle, -1)), unlockOnClose(std::exchange(other.unlockOnClose, false)),
      exclusive(std::exchange(other.exclusive, false)), path(std::move(other.path)),
      identity(std::move(other.identity)) {}

DriveHandle& DriveHandle::operator=(DriveHandle&& other) noexcept {
    if (this != &other) {
        Release();
        handle = std::exchange(other.handle, -1);
        unlockOnClose = std::exchange(other.unlockOnClose, false);
        exclusive = std::exchange(other.exclusive, false);
        path = std::move(other.path);
        identity = std::move(other.identity);
    }
    return *this;
}

void DriveHandle::Release() noexcept {
    if (handle < 0)
        return;
    usb::DeviceIo().Close(handle);
    handle = -1;
}
