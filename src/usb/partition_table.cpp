/*
 * Decodes a disk's partition layout from sectors fetched through a SectorReader callback; the code
 * here does no file access of its own. ReadDiskLayout reads sector 0 and chooses among three
 * layouts. A GPT is used when a protective entry is present and a header passes its checks.
 * Otherwise a file system covering the whole disk, or a classic MBR with its chain of logical
 * partitions, is used. Little-endian field readers and a CRC-32 check the GPT header and entry
 * array before anything is stored. The other helpers format GUIDs, name MBR type bytes and tell
 * which types count as mountable.
 */
#include "usb/partition_table.h"

#include "usb/fs_probe.h"

#include <cstdio>
#include <set>

namespace usb {
namespace {

struct TypeName {
    std::uint8_t type;
    const char* name;
};

// Searched from the top; the first row with the type wins.
constexpr TypeName type_names[] = {
    {0x00, "Empty"},
    {0x01, "FAT12"},
    {0x02, "XENIX root"},
    {0x03, "XENIX usr"},
    {0x04, "Small FAT16"},
    {0x05, "Extended"},
    {0x06, "FAT16"},
    {0x07, "NTFS/exFAT/UDF"},
    {0x08, "AIX"},
    {0x09, "AIX Bootable"},
    {0x0A, "OS/2 Boot Manager"},
    {0x0B, "FAT32"},
    {0x0C, "FAT32 LBA"},
    {0x0E, "FAT16 LBA"},
    {0x0F, "Extended LBA"},
    {0x10, "OPUS"},
    {0x11, "Hidden FAT12"},
    {0x12, "Compaq Diagnostics"},
    {0x14, "Hidden Small FAT16"},
    {0x16, "Hidden FAT16"},
    {0x17, "Hidden NTFS"},
    {0x18, "AST SmartSleep"},
    {0x1B, "Hidden FAT32"},
    {0x1C, "Hidden FAT32 LBA"},
    {0x1E, "Hidden FAT16 LBA"},
    {0x20, "Windows Mobile XIP"},
    {0x21, "SpeedStor"},
    {0x23, "Windows Mobile XIP"},
    {0x24, "NEC DOS"},
    {0x25, "Windows Mobile IMGFS"},
    {0x27, "Hidden NTFS WinRE"},
    {0x39, "Plan 9"},
    {0x3C, "PMagic Recovery"},
    {0x40, "Venix 80286"},
    {0x41, "PPC PReP Boot"},
    {0x42, "SFS"},
    {0x4D, "QNX4.x"},
    {0x4E, "QNX4.x"},
    {0x4F, "QNX4.x"},
    {0x50, "OnTrack DM"},
    {0x51, "OnTrack DM"},
    {0x52, "CP/M"},
    {0x53, "OnTrack DM"},
    {0x54, "OnTrack DM"},
    {0x55, "EZ Drive"},
    {0x56, "Golden Bow"},
    {0x5C, "Priam EDisk"},
    {0x61, "SpeedStor"},
    {0x63, "GNU HURD/SysV"},
    {0x64, "Netware"},
    {0x65, "Netware"},
    {0x66, "Netware"},
    {0x67, "Netware"},
    {0x68, "Netware"},
    {0x69, "Netware"},
    {0x70, "DiskSecure MultiBoot"},
    {0x75, "PC/IX"},
    {0x77, "Novell"},
    {0x78, "XOSL"},
    {0x7E, "F.I.X."},
    {0x7E, "AODPS"},
    {0x80, "Minix"},
    {0x81, "Minix"},
    {0x82, "GNU/Linux Swap"},
    {0x83, "GNU/Linux"},
    {0x84, "Windows Hibernation"},
    {0x85, "GNU/Linux Extended"},
    {0x86, "NTFS Volume Set"},
    {0x87, "NTFS Volume Set"},
    {0x88, "GNU/Linux Plaintext"},
    {0x8D, "FreeDOS Hidden FAT12"},
    {0x8E, "GNU/Linux LVM"},
    {0x90, "FreeDOS Hidden FAT16"},
    {0x91, "FreeDOS Hidden Extended"},
    {0x92, "FreeDOS Hidden FAT16"},
    {0x93, "GNU/Linux Hidden"},
    {0x96, "CHRP ISO-9660"},
    {0x97, "FreeDOS Hidden FAT32"},
    {0x98, "FreeDOS Hidden FAT32"},
    {0x9A, "FreeDOS Hidden FAT16"},
    {0x9B, "FreeDOS Hidden Extended"},
    {0x9F, "BSD/OS"},
    {0xA0, "Hibernation"},
    {0xA1, "Hibernation"},
    {0xA2, "SpeedStor"},
    {0xA3, "SpeedStor"},
    {0xA4, "SpeedStor"},
    {0xA5, "FreeBSD"},
    {0xA6, "OpenBSD"},
    {0xA7, "NeXTSTEP"},
    {0xA8, "Darwin UFS"},
    {0xA9, "NetBSD"},
    {0xAB, "Darwin Boot"},
    {0xAF, "HFS/HFS+"},
    {0xB0, "BootStar Dummy"},
    {0xB1, "QNX"},
    {0xB2, "QNX"},
    {0xB3, "QNX"},
    {0xB4, "SpeedStor"},
    {0xB6, "SpeedStor"},
    {0xB7, "BSDI"},
    {0xB8, "BSDI Swap"},
    {0xBB, "BootWizard Hidden"},
    {0xBC, "Acronis SZ"},
    {0xBE, "Solaris Boot"},
    {0xBF, "Solaris"},
    {0xC0, "Secured FAT"},
    {0xC1, "DR DOS FAT12"},
    {0xC2, "GNU/Linux Hidden"},
    {0xC3, "GNU/Linux Hidden Swap"},
    {0xC4, "DR DOS FAT16"},
    {0xC4, "DR DOS Extended"},
    {0xC6, "DR DOS FAT16"},
    {0xC7, "Syrinx"},
    {0xDA, "Non-FS Data"},
    {0xDB, "CP/M"},
    {0xDE, "Dell Utility"},
    {0xDF, "BootIt"},
    {0xE0, "ST AVFS"},
    {0xE1, "SpeedStor"},
    {0xE3, "SpeedStor"},
    {0xE4, "SpeedStor"},
    {0xE6, "SpeedStor"},
    {0xE8, "LUKS"},
    {0xEA, "Rufus Extra"},
    {0xEB, "BeOS/Haiku"},
    {0xEC, "SkyFS"},
    {0xED, "GPT Hybrid MBR"},
    {0xEE, "GPT Protective MBR"},
    {0xEF, "EFI FAT"},
    {0xF0, "PA-RISC Boot"},
    {0xF1, "SpeedStor"},
    {0xF2, "DOS secondary"},
    {0xF3, "SpeedStor"},
    {0xF4, "SpeedStor"},
    {0xF6, "SpeedStor"},
    {0xFA, "Bochs"},
    {0xFB, "VMware VMFS"},
    {0xFC, "VMware VMKCORE"},
    {0xFD, "GNU/Linux RAID Auto"},
    {0xFE, "LANstep"},
    {0xFF, "XENIX BBT"},
};

// These limits bound a corrupt or looping EBR chain at 128 logical partitions and a GPT entry
// array at 1024 entries. With entries of at most 1024 bytes, no more than 1 MiB is read.
constexpr std::uint32_t MAX_LOGICAL_PARTITIONS = 128;
constexpr std::uint32_t MAX_GPT_ENTRIES = 1024;

// Fields are read byte by byte as little-endian, whatever the host's byte order and alignment.
// Le32 and Le64 combine two halves, so the bytes 01 02 03 04 give 0x04030201.
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p) {
    return Le16(p) | (std::uint32_t(Le16(p + 2)) << 16);
}
std::uint64_t Le64(const std::uint8_t* p) {
    return Le32(p) | (std::uint64_t(Le32(p + 4)) << 32);
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320, an all-ones start value and a final
// inversion. The term 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so
// the polynomial is applied only then. An empty input yields 0.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The three type bytes that are treated as extended containers, whose EBR chain is followed.
bool IsExtended(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// Decodes one 16-byte slot: byte 0 is 0x80 for the boot flag and byte 4 is the type. Bytes 8 and
// 12 hold the starting sector, relative to baseLba, and the sector count. With baseLba 0, a start
// of 2048 and 512-byte sectors, the offset is 1048576. An empty slot keeps the default offset and
// length.
LayoutEntry MbrEntry(const std::uint8_t* e, std::uint64_t baseLba, unsigned sectorSize) {
    LayoutEntry entry;
    entry.boot = e[0] == 0x80;
    entry.type = e[4];
    if (entry.type != 0) {
        entry.startOffset = (baseLba + Le32(e + 8)) * sectorSize;
        entry.length = std::uint64_t(Le32(e + 12)) * sectorSize;
    }
    return entry;
}

// Walks the chain of extended boot records. Each EBR's first slot gives a logical partition
// relative to that EBR. Its second slot links to the next EBR relative to the start of the
// extended partition. With the extended partition at LBA 100000 and a link of 4096, the next EBR
// is read at LBA 104096.
void ReadLogicals(const SectorReader& read, std::uint64_t extendedLba, unsigned sectorSize,
                  DiskLayout& layout) {
    std::vector<std::uint8_t> ebr(sectorSize);
    std::set<std::uint64_t> seen;
    std::uint64_t lba = extendedLba;
    // The seen set ends the walk when a link points back to an EBR already read, and the counter
    // caps it at 128.
    for (std::uint32_t n = 0; n < MAX_LOGICAL_PARTITIONS && seen.insert(lba).second; ++n) {
        // A read failure or a missing 55 AA signature ends the chain quietly and keeps the
        // logicals found so far.
        if (!read(lba * sectorSize, ebr.data(), ebr.size()) || ebr[510] != 0x55 || ebr[511] != 0xAA)
            return;
        const LayoutEntry logical = MbrEntry(ebr.data() + 446, lba, sectorSize);
        if (logical.type != 0)
            layout.entries.push_back(logical);
        const std::uint8_t* link = ebr.data() + 446 + 16;
        // A link that is not an extended type, or that starts at 0, marks the last EBR.
        if (!IsExtended(link[4]) || Le32(link + 8) == 0)
            return;
        lba = extendedLba + Le32(link + 8);
    }
}

// Reads one GPT header at headerLba and its entry array, and checks both. layout changes only
// after both checksums pass, so a failed primary attempt leaves it untouched for the backup
// attempt.
bool ReadGpt(const SectorReader& read, std::uint64_t headerLba, unsigned sectorSize, DiskLayout& layout) {
    std::vector<std::uint8_t> header(sectorSize);
    if (!read(headerLba * sectorSize, header.data(), header.size()))
        return false;
    const std::uint8_t* h = header.data();
    const std::uint32_t headerSize = Le32(h + 12);
    // The header size must lie between 92 bytes and one sector before it is used as the CRC
    // length.
    if (std::string(reinterpret_cast<const char*>(h), 8) != "EFI PART" || headerSize < 92 ||
        headerSize > sectorSize)
        return false;
    std::vector<std::uint8_t> check(h, h + headerSize);
    // The header CRC is computed with its own field, bytes 16 to 19, set to zero.
    check[16] = check[17] = check[18] = check[19] = 0;
    if (Crc32(check.data(), check.size()) != Le32(h + 16))
        return false;

    const std::uint64_t firstUsable = Le64(h + 40);
    const std::uint64_t lastUsable = Le64(h + 48);
    const std::uint64_t entriesLba = Le64(h + 72);
    const std::uint32_t count = Le32(h + 80);
    const std::uint32_t entrySize = Le32(h + 84);
    // Checking the count and entry size before allocating keeps a corrupt header from requesting a
    // huge buffer. An entry size below 128 could not hold the fields read below.
    if (count > MAX_GPT_ENTRIES || entrySize < 128 || entrySize > 1024 || entrySize % 8 != 0 ||
        lastUsable < firstUsable)
        return false;
    std::vector<std::uint8_t> entries(std::size_t(count) * entrySize);
    // With a count of 0 nothing is read, and the CRC of the empty array is 0.
    if (!entries.empty() && !read(entriesLba * sectorSize, entries.data(), entries.size()))
        return false;
    if (Crc32(entries.data(), entries.size()) != Le32(h + 88))
        return false;

    layout.style = LayoutStyle::Gpt;
    layout.diskId = GuidFromBytes(h + 56);
    layout.maxPartitions = count;
    layout.usableStart = firstUsable * sectorSize;
    // The usable bounds are inclusive: first usable 34 and last usable 1000 give 967 sectors,
    // which is 495104 bytes on 512-byte sectors.
    layout.usableLength = (lastUsable - firstUsable + 1) * sectorSize;
    layout.entries.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* e = entries.data() + std::size_t(i) * entrySize;
        LayoutEntry entry;
        entry.typeGuid = GuidFromBytes(e);
        // A slot whose type GUID equals a default Guid is unused and skipped, so maxPartitions can
        // exceed the number of entries.
        if (entry.typeGuid == Guid{})
            continue;
        entry.id = GuidFromBytes(e + 16);
        const std::uint64_t first = Le64(e + 32), last = Le64(e + 40);
        entry.startOffset = first * sectorSize;
        // A last sector below the first gives a length of 0 instead of wrapping around.
        entry.length = last >= first ? (last - first + 1) * sectorSize : 0;
        entry.attributes = Le64(e + 48);
        // The name holds up to 36 UTF-16 units starting at byte 56 and ends at the first zero
        // unit.
        for (int k = 0; k < 36; ++k) {
            const char16_t unit = Le16(e + 56 + 2 * k);
            if (unit == 0)
                break;
            entry.name += unit;
        }
        layout.entries.push_back(entry);
    }
    return true;
}

} // namespace

// The first three fields are read little-endian and the last eight bytes are copied in order,
// matching the mixed byte order of GUIDs on disk.
Guid GuidFromBytes(const std::uint8_t* b) {
    Guid guid;
    guid.data1 = Le32(b);
    guid.data2 = Le16(b + 4);
    guid.data3 = Le16(b + 6);
    for (int i = 0; i < 8; ++i)
        guid.data4[i] = b[8 + i];
    return guid;
}

// The braced form is 38 characters, which with the terminator fits the 40-byte buffer.
std::string FormatGuid(const Guid& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                  g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                  g.data4[7]);
    return text;
}

// Sector sizes below 512 are raised to 512, since the MBR signature sits at bytes 510 and 511.
DiskLayout ReadDiskLayout(const SectorReader& read, std::uint64_t diskSize, unsigned sectorSize) {
    DiskLayout layout;
    if (sectorSize < 512)
        sectorSize = 512;
    std::vector<std::uint8_t> mbr(sectorSize);
    // A disk smaller than one sector, or an unreadable sector 0, returns the layout as first
    // constructed.
    if (diskSize < sectorSize || !read(0, mbr.data(), mbr.size()))
        return layout;
    const bool signed55aa = mbr[510] == 0x55 && mbr[511] == 0xAA;

    if (signed55aa) {
        bool protective = false;
        for (int i = 0; i < 4; ++i)
            protective = protective || mbr[446 + 16 * i + 4] == 0xEE;
        // A protective 0xEE slot sends the read to the primary header at LBA 1, then to the backup
        // at the last LBA; on a 1000000-sector disk that is LBA 999999. If both fail, the disk is
        // parsed further below.
        if (protective) {
            const std::uint64_t lastLba = diskSize / sectorSize - 1;
            if (ReadGpt(read, 1, sectorSize, layout) || ReadGpt(read, lastLba, sectorSize, layout))
                return layout;
        }
    }

    // A file system on the whole disk, without a partition table.
    if (auto fs = ProbeFileSystem(read, 0); fs && fs->mbrType != 0x83) {
        // A recognised file system at offset 0 wins over an MBR even when sector 0 is signed,
        // unless the probe reports MBR type 0x83. Its single entry spans the whole disk from
        // offset 0.
        layout.style = LayoutStyle::Mbr;
        layout.superFloppy = true;
        LayoutEntry entry;
        entry.type = fs->mbrType;
        entry.length = diskSize;
        layout.entries.push_back(entry);
        return layout;
    }
    // Nothing is recognised when there is no signature and no whole-disk file system.
    if (!signed55aa)
        return layout;

    layout.style = LayoutStyle::Mbr;
    layout.signature = Le32(mbr.data() + 440);
    // All four primary slots are stored, empty ones included, so entries 0 to 3 always match slots
    // 1 to 4 and the logicals follow them.
    for (int i = 0; i < 4; ++i)
        layout.entries.push_back(MbrEntry(mbr.data() + 446 + 16 * i, 0, sectorSize));
    // The chain of each extended slot is followed, in slot order.
    for (int i = 0; i < 4; ++i)
        if (IsExtended(layout.entries[i].type))
            ReadLogicals(read, layout.entries[i].startOffset / sectorSize, sectorSize, layout);
    return layout;
}

// A linear search of type_names; a type without a row shows as "Unknown".
const char* PartitionTypeName(std::uint8_t type) {
    for (const TypeName& row : type_names)
        if (row.type == type)
            return row.name;
    return "Unknown";
}

// The FAT12, FAT16 and FAT32 variants, type 0x07 and the EFI type 0xEF count as mountable. Hidden
// types and all other types do not.
bool IsMountableMbrType(std::uint8_t type) {
    switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0xEF:
        return true;
    default:
        return false;
    }
}

} // namespace usb
