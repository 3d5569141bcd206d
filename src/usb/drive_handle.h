// DriveHandle: an owned descriptor of a drive or volume.
#pragma once
#include "usb/drive_map.h"

#include <string>

class DriveHandle {
public:
    DriveHandle() = default;
    // Takes ownership of `handle` (INVALID_HANDLE: an empty holder). `exclusive`: opened with
    // O_EXCL. `identity`: the disk the handle must refer to (empty name for volumes).
    DriveHandle(int handle, bool unlockOnClose, std::string path, bool exclusive = false,
                usb::DiskIdentity identity = {});
    ~DriveHandle();
    DriveHandle(DriveHandle&& other) noexcept;
    DriveHandle& operator=(DriveHandle&& other) noexcept;
    DriveHandle(const DriveHandle&) = delete;
    DriveHandle& operator=(const DriveHandle&) = delete;

    int Get() const { return handle; }
    bool IsValid() const { return handle >= 0; }
    bool UnlockOnClose() const { return unlockOnClose; }
    bool IsExclusive() const { return exclusive; }
    const std::string& Path() const { return path; }
    const usb::DiskIdentity& Identity() const { return identity; }

    // Closes the descriptor now; closing ends an exclusive claim, which is all unlocking means
    // here. Does nothing for an empty holder. Called by the destructor, also while unwinding.
    void Release() noexcept;

private:
    int handle = -1;
    bool unlockOnClose = false;
    bool exclusive = false;
    std::string path;
    usb::DiskIdentity identity;
};
