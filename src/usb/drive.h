// Drives by index: naming, opening, the disk behind a descriptor, mounted partitions ("drive
// letters"), label, size and media.
//
// A drive index is 0x80 + a physical drive number (usb/drive_map.h); valid indices are 0x80 to
// 0xC0. An index stands for the disk identity bound to its number: when that disk has gone or
// was replaced (another disk sequence number), the functions fail as for a missing drive. A
// mounted partition (or a file system mounted from the whole disk) plays the part of a drive
// letter; it is named by its mount point. Functions report failure by their result and a trace
// line under their own name; none raises. Descriptors they open are closed before they return.
#pragma once
#include "usb/sysfs_probe.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr int DRIVE_INDEX_MIN = 0x80;
inline constexpr int DRIVE_INDEX_MAX = 0xC0;
inline constexpr int INVALID_HANDLE = -1;

// Windows drive types of a mounted partition.
inline constexpr unsigned DRIVE_UNKNOWN = 0;
inline constexpr unsigned DRIVE_REMOVABLE = 2;
inline constexpr unsigned DRIVE_FIXED = 3;

// The device node of the drive, "/dev/sdb"; nullopt for a bad or unbound index.
std::optional<std::string> GetPhysicalName(int driveIndex);

// Opens a block device node below /dev (no other path, no symlink) for reading, or reading and
// writing. With `lock` the open is exclusive (O_EXCL): it fails while anything holds the device
// or, for a whole disk, any of its partitions (a mount, a device-mapper or RAID member, swap);
// busy devices are retried every 100 ms for 15 s. `direct` adds O_DIRECT. `writeShare` has no
// counterpart on Linux and is ignored. INVALID_HANDLE on failure, with the last error set.
int GetHandle(const std::string& path, bool lock, bool writeAccess, bool writeShare, bool direct = false);
int GetPhysicalHandle(int driveIndex, bool lock, bool writeAccess, bool writeShare, bool direct = false);

// The device node of the drive's first volume: its lowest-numbered partition, or the disk itself
// when it has none.
std::optional<std::string> GetLogicalName(int driveIndex);

// The physical drive number of the disk an open descriptor (of a disk or one of its partitions)
// belongs to, binding one if the disk has none yet; -1 for anything else.
int GetDriveNumber(int fd, const std::string& path);

// Mount points of the drive's mounted partitions (one per partition, by partition number) and the
// drive type of the last one: DRIVE_REMOVABLE for removable media, else DRIVE_FIXED. false when
// the mount table cannot be read; true with no letters when nothing is mounted.
bool GetDriveLettersAndType(int driveIndex, std::vector<std::string>* letters, unsigned* type);
bool GetDriveLetters(int driveIndex, std::vector<std::string>& letters);
unsigned GetDriveTypeFromIndex(int driveIndex);

// Letters and label: the "label" of autorun.inf at the root of the first mounted partition, else
// that partition's file-system label, else "NO_LABEL". false only when the letters could not be
// read.
bool GetDriveLabel(int driveIndex, std::vector<std::string>& letters, std::string& label);

// Size in bytes (0 when unknown); media present (a non-zero size).
std::uint64_t GetDriveSize(int driveIndex);
bool IsMediaPresent(int driveIndex);

namespace usb {

// The disk a drive index stands for, if it is still the same disk; traces under `function`.
std::optional<DiskInfo> DiskOfIndex(int driveIndex, const wchar_t* function);

// The drive number bound to a disk found by discovery; -1 (traced under `function`) when no
// number is free.
int DriveNumberOfDisk(const DiskInfo& disk, const wchar_t* function);

struct MountedVolume {
    std::string mountPoint;
    std::string device; // kernel name of the partition, or of the disk itself
};
// One mount per mounted partition of the disk, by partition number (the whole disk first).
std::vector<MountedVolume> MountedVolumesOf(const DiskInfo& disk);

} // namespace usb
