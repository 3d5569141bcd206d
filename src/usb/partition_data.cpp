/*
 * Gathers the facts of a numbered drive into a DriveInformation and traces its partition layout.
 * It first probes the file system of the drive's first volume for a name. It then opens the
 * physical drive, reads its geometry and parses the partition table through a reader that does
 * positioned reads on the descriptor. The MBR, GPT and raw branches fill in the partition style, a
 * partition count that leaves out helper partitions, and the lowest starting sector of any
 * partition. The result says whether some partition has a mountable type, and false also stands
 * for every failure.
 */
#include "usb/drive_information.h"

#include "base/trace.h"
#include "platform/last_error.h"
#include "platform/text.h"
#include "usb/block_device_info.h"
#include "usb/device_io.h"
#include "usb/drive.h"
#include "usb/drive_size.h"
#include "usb/fs_probe.h"
#include "usb/partition_table.h"

#include <algorithm>

namespace {

constexpr const wchar_t* FN = L"GetDrivePartitionData";
// An ESP in the second MBR slot that is no larger than this (1048576 bytes) is treated as the
// UEFI:NTFS helper partition and left out of the count.
constexpr std::uint64_t UEFI_NTFS_MAX_LENGTH = 1024 * 1024;

// Owns one descriptor and closes it through DeviceIo when it leaves scope, so every early return
// releases the drive. Copying is deleted so the descriptor is closed only once.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            usb::DeviceIo().Close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Wraps a descriptor as a SectorReader that must read exactly size bytes at offset; a short read
// counts as a failure. When failed is given, it is set on the first failed read and never cleared.
// This lets the caller tell afterwards whether any read inside ReadDiskLayout failed.
usb::SectorReader ReaderOf(int fd, bool* failed) {
    return [fd, failed](std::uint64_t offset, void* buffer, std::size_t size) {
        const bool ok = usb::DeviceIo().ReadAt(fd, buffer, size, static_cast<off_t>(offset)) ==
                        static_cast<ssize_t>(size);
        if (!ok && failed)
            *failed = true;
        return ok;
    };
}

// Returns the name of the file system found at offset 0 of the drive's first logical volume. It
// returns an empty string when the drive has no logical name, the volume cannot be opened, or
// nothing is recognised. The volume descriptor is closed before the physical drive is opened.
std::string FirstVolumeFileSystem(int driveIndex) {
    const auto logical = GetLogicalName(driveIndex);
    if (!logical)
        return {};
    const int fd = GetHandle(*logical, false, false, true);
    if (fd < 0)
        return {};
    Descriptor volume(fd);
    const auto fs = usb::ProbeFileSystem(ReaderOf(fd, nullptr), 0);
    return fs ? fs->name : std::string();
}

} // namespace

bool GetDrivePartitionData(int driveIndex, std::string& fileSystemName, std::size_t fileSystemNameSize,
                           DriveInformation& info) {
    // Both outputs are reset first, so a later failure leaves a count of 0 and, unless probing
    // succeeded, an empty name.
    info.partitionCount = 0;
    fileSystemName.clear();
    const std::string fsName = FirstVolumeFileSystem(driveIndex);
    // The name is cut to one less than fileSystemNameSize. With a size of 8, "exFAT" stays whole
    // while a 12-character name keeps 7 characters, and a size of 0 yields an empty name.
    if (fsName.empty())
        TraceMessage(4, FN, L"No volume information for drive 0x%02x", driveIndex);
    else
        fileSystemName = fsName.substr(0, fileSystemNameSize ? fileSystemNameSize - 1 : 0);

    const int fd = GetPhysicalHandle(driveIndex, false, false, true);
    if (fd < 0)
        return false;
    Descriptor drive(fd);

    usb::BlockGeometry geometry;
    if (!usb::QueryBlockGeometry(fd, geometry)) {
        TraceMessage(4, FN, L"Could not get geometry for drive 0x%02x: %d", driveIndex,
                     static_cast<int>(platform::set_last_error_from_errno()));
        return false;
    }
    // DiskOfIndex only decides removable versus fixed here; when it finds no disk, the drive is
    // reported as fixed.
    const auto disk = usb::DiskOfIndex(driveIndex, FN);
    info.diskSize = geometry.size;
    info.sectorSize = geometry.sectorSize;
    info.sectorsPerTrack = geometry.sectorsPerTrack;
    info.mediaType = disk && disk->removableMedia ? MEDIA_TYPE_REMOVABLE : MEDIA_TYPE_FIXED;
    // Starts at the largest 32-bit value so lowerFirstSector can only lower it. With no partitions
    // it stays at that value.
    info.firstDataSector = 0xFFFFFFFFu;
    // ReadDiskLayout and sectorOf below also use the corrected size, so byte offsets and sector
    // numbers agree.
    if (info.sectorSize < 512) {
        TraceMessage(4, FN, L"Drive 0x % 02x reports a sector size of %d - Correcting to 512 bytes.",
                     driveIndex, static_cast<int>(info.sectorSize));
        info.sectorSize = 512;
    }
    TraceMessage(1, FN, L"Disk type: %S, Disk size: %S, Sector size: %d bytes",
                 info.mediaType == MEDIA_TYPE_FIXED ? "FIXED" : "Removable",
                 FormatDriveSize(info.diskSize, false).c_str(), static_cast<int>(info.sectorSize));
    TraceMessage(1, FN, L"Cylinders: %lli, Tracks per cylinder: %d, Sectors per track: %d",
                 static_cast<long long>(geometry.cylinders), static_cast<int>(geometry.tracksPerCylinder),
                 static_cast<int>(geometry.sectorsPerTrack));

    bool readFailed = false;
    const usb::DiskLayout layout =
        usb::ReadDiskLayout(ReaderOf(fd, &readFailed), info.diskSize, info.sectorSize);
    // Only a read failure that leaves no table recognised is fatal. If, say, the primary GPT could
    // not be read but the backup could, the layout is still used.
    if (readFailed && layout.style == usb::LayoutStyle::Raw) {
        TraceMessage(4, FN, L"Could not get layout for drive 0x%02x: %d", driveIndex,
                     static_cast<int>(platform::set_last_error_from_errno()));
        return false;
    }

    bool mountable = false;
    // For a partition at byte 1048576 on 512-byte sectors, sectorOf gives 2048. lowerFirstSector
    // then lowers firstDataSector to 2048 if it was higher.
    const auto sectorOf = [&](std::uint64_t offset) {
        return static_cast<long long>(offset / info.sectorSize);
    };
    const auto lowerFirstSector = [&](std::uint64_t offset) {
        info.firstDataSector = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(info.firstDataSector, offset / info.sectorSize));
    };

    if (layout.style == usb::LayoutStyle::Mbr) {
        info.partitionStyle = 0;
        // The entries hold the four primary slots, empty ones included, followed by the logical
        // partitions. Every non-empty slot is counted here, extended containers too.
        for (const usb::LayoutEntry& entry : layout.entries)
            if (entry.type != 0)
                ++info.partitionCount;
        if (layout.superFloppy) {
            TraceMessage(1, FN, L"Partition type: SFD (Super Floppy Disk) or Unpartitioned");
        } else {
            TraceMessage(1, FN, L"Partition type: MBR, NB Partitions: %d",
                         static_cast<int>(info.partitionCount));
            // The 32-bit disk signature is compared against one fixed value that marks the disk as
            // a UEFI target.
            info.hasUefiMarker = layout.signature == 0x49464555u;
            TraceMessage(1, FN, L"Disk ID: 0x%08X%S", layout.signature,
                         info.hasUefiMarker ? " (UEFI target)" : "");
        }
        for (std::size_t p = 0; p < layout.entries.size(); ++p) {
            const usb::LayoutEntry& entry = layout.entries[p];
            if (entry.type == 0)
                continue;
            // Index 1 is the second primary slot, because the four primaries always come first in
            // entries.
            const bool uefiNtfs = p == 1 && entry.type == 0xEF && entry.length <= UEFI_NTFS_MAX_LENGTH;
            // A super-floppy disk numbers its single entry 0 and prints its type as 0, since no
            // table holds one. A partitioned disk numbers its slots from 1.
            TraceMessage(1, FN, L"Partition %d%S:", static_cast<int>(layout.superFloppy ? p : p + 1),
                         uefiNtfs ? " (UEFI:NTFS)" : "");
            if (usb::IsMountableMbrType(entry.type))
                mountable = true;
            // Type 0x07 covers several file systems, so a known probed name replaces the table's
            // generic text; for example, "exFAT" is shown instead of the 0x07 row.
            const bool useFsName = (entry.type == 0x07 || layout.superFloppy) && !fileSystemName.empty();
            TraceMessage(
                1, FN, L"  Type: %S (0x%02x)\r\n  Size: %S (%lli bytes)\r\n  Start Sector: %lli, Boot: %S",
                useFsName ? fileSystemName.c_str() : usb::PartitionTypeName(entry.type),
                layout.superFloppy ? 0 : entry.type, FormatDriveSize(entry.length, true).c_str(),
                static_cast<long long>(entry.length), sectorOf(entry.startOffset), entry.boot ? "Yes" : "No");
            lowerFirstSector(entry.startOffset);
            // Type 0xEA and the UEFI:NTFS slot are subtracted after being counted above. For slots
            // of type 0x07 and of type 0xEF (1 MiB at index 1), the count goes from 2 to 1.
            if (entry.type == 0xEA || uefiNtfs)
                --info.partitionCount;
            if (entry.type == 0xEE)
                info.hasProtectiveMbr = 1;
        }
    } else if (layout.style == usb::LayoutStyle::Gpt) {
        // Every listed GPT entry is counted. UEFI:NTFS, Microsoft reserved and EFI system
        // partitions are then subtracted again.
        info.partitionStyle = 1;
        TraceMessage(1, FN, L"Partition type: GPT, NB Partitions: %d",
                     static_cast<int>(layout.entries.size()));
        TraceMessage(1, FN, L"Disk GUID: %S", usb::FormatGuid(layout.diskId).c_str());
        TraceMessage(1, FN, L"Max parts: %d, Start Offset: %lli, Usable = %lli bytes",
                     static_cast<int>(layout.maxPartitions), static_cast<long long>(layout.usableStart),
                     static_cast<long long>(layout.usableLength));
        for (std::size_t i = 0; i < layout.entries.size(); ++i) {
            const usb::LayoutEntry& entry = layout.entries[i];
            ++info.partitionCount;
            // The UTF-16 name is converted to UTF-8 and limited to 255 bytes before it is traced
            // and compared.
            std::string name = platform::to_utf8(platform::from_utf16(entry.name));
            if (name.size() > 255)
                name.resize(255);
            TraceMessage(1, FN, L"Partition %d:\r\n  Type: %S\r\n  Name: '%S'", static_cast<int>(i + 1),
                         usb::FormatGuid(entry.typeGuid).c_str(), name.c_str());
            TraceMessage(
                1, FN, L"  ID: %S\r\n  Size: %s (%lli bytes)\r\n  Start Sector: %lli, Attributes: 0x%016llX",
                usb::FormatGuid(entry.id).c_str(),
                platform::from_utf8(FormatDriveSize(entry.length, true)).c_str(),
                static_cast<long long>(entry.length), sectorOf(entry.startOffset),
                static_cast<unsigned long long>(entry.attributes));
            lowerFirstSector(entry.startOffset);
            if (name == "UEFI:NTFS" || entry.typeGuid == usb::GPT_MS_RESERVED ||
                entry.typeGuid == usb::GPT_EFI_SYSTEM)
                --info.partitionCount;
            // Only a basic-data type GUID makes a GPT disk mountable.
            if (entry.typeGuid == usb::GPT_BASIC_DATA)
                mountable = true;
        }
    } else {
        // A raw disk reports partition style 0 and a count of 0. It returns false, since no entry
        // set mountable.
        info.partitionStyle = 0;
        TraceMessage(1, FN, L"Partition type: RAW");
    }
    return mountable;
}
