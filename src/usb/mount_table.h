// The mounts of the process's mount namespace (<proc>/self/mountinfo) and the active swap areas
// (<proc>/swaps), tied to the block devices they live on. A mounted partition is what the drive
// code calls a drive letter; its mount point stands where the letter stood.
#pragma once
#include "usb/sysfs_probe.h"

#include <optional>
#include <string>
#include <vector>

namespace usb {

struct MountEntry {
    int id = 0;
    int parent = 0;
    std::string devnum;     // "major:minor" of the mounted device
    std::string root;       // folder of the file system mounted here
    std::string mountPoint; // unescaped
    std::string fsType;
    std::string source; // unescaped, e.g. "/dev/sdb1"
};

// Entries in mount order; malformed lines are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);
std::vector<MountEntry> ReadMountTable();

// File names of the active swap areas (files or devices), unescaped.
std::vector<std::string> ParseSwaps(const std::string& text);
std::vector<std::string> ReadActiveSwaps();

// The disk and partition a mount lives on: by device number, else by a "/dev/…" source.
std::optional<BlockRef> MountDevice(const MountEntry& mount);

// Every mount (in mount order) of the disk itself or of one of its partitions, matched by
// device number, or by a "/dev/<name>" source for file systems that report no device number
// of their own; `device` of each result is the kernel name it was matched to.
struct DiskMount {
    MountEntry mount;
    std::string device;
};
std::vector<DiskMount> MountsOfDisk(const DiskInfo& disk, const std::vector<MountEntry>& table);

// The mount whose mount point is the longest prefix of an absolute path (the one that holds it).
const MountEntry* MountHolding(const std::vector<MountEntry>& mounts, const std::string& path);

} // namespace usb
