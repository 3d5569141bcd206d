// The USB drives offered to the user, and taking one for writing: its information, exclusive
// access and the unmounting of its partitions. Each step reports to an image-creation callback.
//
// Event conventions of steps 0-2: on entry total = 1, done = 0; on success total = done = 1; on
// failure total = done = 0 with `error` set, after which the error is raised again unchanged.
#pragma once
#include "base/cv_error.h"
#include "usb/drive_handle.h"
#include "usb/drive_information.h"
#include "usb/drive_map.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RemovableDevice {
    std::wstring name;             // display name
    std::uint32_t driveNumber = 0; // physical drive number
    usb::DiskIdentity identity;    // the disk discovery listed under that number
};

namespace resq {

enum ImageCreationStep : std::int32_t {
    ReadDriveInformation = 0,
    AcquireDrive = 1,
    DismountVolumes = 2,
    WriteImage = 3
};

struct ImageCreationEvent {
    std::int32_t step = 0;
    CvBase::CCvError* error = nullptr; // failure events only; valid during the callback
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};

} // namespace resq

// Called synchronously on the calling thread; must not keep the pointer.
using ImageCreationCallback = std::function<void(const resq::ImageCreationEvent*)>;

namespace resq {

// The drives of GetDevices, in its order; "Multiple Volumes " is dropped from names. Empty when
// discovery fails.
std::vector<RemovableDevice> RemovableDevices();

// Step ReadDriveInformation: geometry, layout and cluster sizes of the drive; raises the system
// error (1785 when there is none) if the drive carries no partition a Windows-style system
// mounts, 34 when no file system, or FAT32 in particular, fits the drive.
void PhysicalDriveInformation(std::uint32_t driveNumber, DriveInformation& information,
                              const ImageCreationCallback& callback);

// Raises 1785 for an index outside 0-5 and 34 when the drive does not suit that file system.
void SetClusterSizes(std::uint32_t fileSystemIndex, DriveInformation& information);

// Step AcquireDrive: opens the disk for writing with O_DIRECT, exclusively. The exclusive claim
// fails while any partition is mounted or otherwise held, so unmount first
// (DismountPhysicalDriveVolumes); a held disk is waited for up to 15 s. The open is checked
// against the identity bound to the number. Raises the system error.
DriveHandle AcquirePhysicalDrive(std::uint32_t driveNumber, const ImageCreationCallback& callback);

// Step DismountVolumes: unmounts every mount of every partition of the drive (and of the disk
// itself), one holder per volume, by partition number. A volume that cannot be unmounted (in use)
// stops the step with its error (170 for a busy file system). The holders keep no descriptor: an
// open partition would keep the kernel from re-reading the new partition table after the write,
// and the exclusive claim on the disk already keeps partitions from being mounted again.
std::vector<DriveHandle> DismountPhysicalDriveVolumes(std::uint32_t driveNumber,
                                                      const ImageCreationCallback& callback);

} // namespace resq

// Unmounts every mount of the device open as `volumeHandle`, innermost first. false with the
// last error set when one stays mounted.
bool UnmountVolume(int volumeHandle);

// Fills the allowed and default cluster sizes of every file system for the drive's size and
// sector size; true when any file system is possible.
bool ComputeClusterSizes(DriveInformation& information);
