// What the kernel says about the machine's disks, read from sysfs (`/sys/block` and the device
// tree behind it, which also holds the USB devices of `/sys/bus/usb/devices`).
//
// One record per disk, in the terms device discovery classifies a disk by: the enumerator that
// carries it ("USBSTOR" for usb-storage, "UASPSTOR" for uas, "SD" for MMC/SD cards, "SCSI" for
// ATA, SCSI, NVMe, virtio and loop disks; other block devices get the kernel's own upper-cased
// kind, e.g. "DM", "MD", "ZRAM", "CDROM"), a hardware ID shaped "<enumerator>\Disk<vendor 8><model
// 16><revision 4>" with blanks as '_', the removal policy, the friendly name (vendor + model) and
// the sysfs folder of the USB device when there is one. Probing never fails: unreadable
// attributes read as empty or 0.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace usb {

inline constexpr unsigned REMOVAL_POLICY_NO_REMOVAL = 1;
inline constexpr unsigned REMOVAL_POLICY_ORDERLY = 2;
inline constexpr unsigned REMOVAL_POLICY_SURPRISE = 3;

struct PartitionInfo {
    std::string name;   // kernel name, "sdb1"
    std::string devnum; // "8:17"
    unsigned number = 0;
    std::uint64_t startSector = 0; // 512-byte units
    std::uint64_t sizeSectors = 0; // 512-byte units
    std::vector<std::string> holders;
};

struct DiskInfo {
    std::string name;          // kernel name, "sdb"
    std::string devnum;        // "8:16"
    std::uint64_t diskSeq = 0; // 0 when the kernel has no disk sequence numbers
    std::uint64_t size = 0;    // bytes
    unsigned logicalBlockSize = 512;
    bool removableAttr = false;  // the kernel's removable-media flag
    bool removableMedia = false; // removableAttr, or a card in an SD/MMC slot
    bool readOnly = false;
    bool hidden = false;
    std::string enumerator;
    std::string hardwareId;
    unsigned removalPolicy = REMOVAL_POLICY_NO_REMOVAL;
    std::string vendor;
    std::string model;
    std::string friendlyName;
    std::string usbDevicePath; // sysfs folder of the USB device ("…/usb1/1-2"), empty if none
    bool isLoop = false;
    std::string loopBackingFile;
    std::vector<PartitionInfo> partitions; // by partition number
    std::vector<std::string> slaves;       // disks or partitions this one is built on (dm, md)
    std::vector<std::string> holders;      // devices built on the whole disk
};

// Every disk of <sys>/block, sorted by kernel name.
std::vector<DiskInfo> ProbeDisks();
std::optional<DiskInfo> ProbeDisk(const std::string& name);

// The disk and partition names of a block device number "major:minor" (partition empty for a
// whole disk); nullopt when no disk or partition has that number.
struct BlockRef {
    std::string disk;
    std::string partition;
};
std::optional<BlockRef> ResolveDevnum(const std::string& devnum);
// The same for a kernel name of a disk or a partition.
std::optional<BlockRef> ResolveBlockName(const std::string& name);

// A small sysfs attribute, without the trailing newline and blanks; empty when unreadable.
std::string ReadAttribute(const std::string& path);

} // namespace usb
