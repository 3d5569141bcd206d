// The partition layout of a disk, read from its first and last sectors: MBR (with the logical
// partitions of extended partitions), GPT (primary header, else the backup), a file system on the
// whole disk ("super floppy"), or RAW. The reader only reads, through a callback, so it works on
// devices, image files and memory alike; malformed tables give RAW or fewer entries, never more
// reading than the table describes (chains and entry counts are capped).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace usb {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};

    bool operator==(const Guid&) const = default;
};

// GUIDs as stored on disk (data1..data3 little-endian).
Guid GuidFromBytes(const std::uint8_t* bytes);
// "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}".
std::string FormatGuid(const Guid& guid);

inline constexpr Guid GPT_MS_RESERVED = {
    0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
inline constexpr Guid GPT_EFI_SYSTEM = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr Guid GPT_BASIC_DATA = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};

enum class LayoutStyle { Mbr, Gpt, Raw };

struct LayoutEntry {
    std::uint64_t startOffset = 0; // bytes
    std::uint64_t length = 0;      // bytes
    // MBR
    std::uint8_t type = 0;
    bool boot = false;
    // GPT
    Guid typeGuid;
    Guid id;
    std::uint64_t attributes = 0;
    std::u16string name;
};

struct DiskLayout {
    LayoutStyle style = LayoutStyle::Raw;
    // MBR: the four primary slots (empty ones included), then one entry per logical partition.
    // A super floppy is one entry at offset 0 whose type stands for its file system.
    std::vector<LayoutEntry> entries;
    std::uint32_t signature = 0;
    bool superFloppy = false;
    // GPT
    Guid diskId;
    std::uint32_t maxPartitions = 0;
    std::uint64_t usableStart = 0;  // bytes
    std::uint64_t usableLength = 0; // bytes
};

// Reads `size` bytes at byte `offset`; false when they cannot be read.
using SectorReader = std::function<bool(std::uint64_t offset, void* buffer, std::size_t size)>;

DiskLayout ReadDiskLayout(const SectorReader& read, std::uint64_t diskSize, unsigned sectorSize);

// Name of an MBR partition type ("FAT32 LBA", "GNU/Linux", …; "Unknown" when not listed).
const char* PartitionTypeName(std::uint8_t type);
// The MBR types a Windows-style system mounts: FAT12/16/32, NTFS/exFAT and EFI FAT.
bool IsMountableMbrType(std::uint8_t type);

} // namespace usb
