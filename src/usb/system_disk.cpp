/*
 * Finds the disks that hold "/", "/usr", "/boot", "/boot/efi" or an active swap, maps each mount
 * or swap to its disk, and lets AddDisk follow sysfs slaves down to the disks beneath stacked
 * devices. Each disk keeps the label of the first reason that reached it.
 */
#include "usb/system_disk.h"

#include "usb/mount_table.h"
#include "usb/sysfs_probe.h"

#include <filesystem>

namespace usb {
namespace {

// Adds `disk` and, for stacked devices, every disk beneath it.
void AddDisk(std::map<std::string, std::string>& disks, const std::string& disk, const std::string& what,
             int depth) {
    // A disk already recorded ends the branch, which stops cycles and keeps the first label. Depth
    // 16 bounds the recursion.
    if (depth > 16 || disks.count(disk))
        return;
    disks.emplace(disk, what);
    const auto info = ProbeDisk(disk);
    if (!info)
        return;
    for (const std::string& slave : info->slaves)
        if (auto ref = ResolveBlockName(slave))
            AddDisk(disks, ref->disk, what, depth + 1);
}

} // namespace

std::map<std::string, std::string> SystemDisks() {
    std::map<std::string, std::string> disks;
    const std::vector<MountEntry> mounts = ReadMountTable();
    for (const MountEntry& mount : mounts) {
        const std::string& mp = mount.mountPoint;
        if (mp != "/" && mp != "/usr" && mp != "/boot" && mp != "/boot/efi")
            continue;
        if (auto ref = MountDevice(mount))
            AddDisk(disks, ref->disk, mp, 0);
    }
    for (const std::string& swap : ReadActiveSwaps()) {
        std::optional<BlockRef> ref;
        // A swap device path is resolved as if it were mounted. A swap file falls back to the
        // mount that holds it.
        if (swap.rfind("/dev/", 0) == 0) {
            MountEntry pseudo;
            pseudo.source = swap;
            ref = MountDevice(pseudo);
        }
        if (!ref)
            if (const MountEntry* holder = MountHolding(mounts, swap))
                ref = MountDevice(*holder);
        if (ref)
            AddDisk(disks, ref->disk, "swap " + swap, 0);
    }
    return disks;
}

} // namespace usb
