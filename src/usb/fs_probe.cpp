/*
 * Reads 2048 bytes at an offset and names the file system found there. NTFS and exFAT are known by
 * their name at byte 3, FAT by a plausible BIOS parameter block behind a 0x55AA signature, and
 * ext2/3/4 by the superblock magic at byte 1024. The first match is returned with its name, label
 * and the MBR partition type suited to it.
 */
#include "usb/fs_probe.h"

#include <cstring>
#include <vector>

namespace usb {
namespace {

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const std::uint8_t* p) {
    return Le16(p) | (std::uint32_t(Le16(p + 2)) << 16);
}

// Cuts the field at its first NUL and strips trailing spaces, so a blank-padded 11-byte label
// "DATA       " becomes "DATA".
std::string Label(const std::uint8_t* p, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(p), size);
    const auto end = text.find('\0');
    if (end != std::string::npos)
        text.resize(end);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool PowerOfTwo(unsigned v) {
    return v != 0 && (v & (v - 1)) == 0;
}

std::optional<FileSystemInfo> ProbeFat(const std::uint8_t* b) {
    // A FAT boot sector starts with a short jump (EB xx 90) or a near jump (E9).
    if (!(b[0] == 0xEB && b[2] == 0x90) && b[0] != 0xE9)
        return std::nullopt;
    const unsigned bytesPerSector = Le16(b + 11);
    const unsigned sectorsPerCluster = b[13];
    const unsigned reserved = Le16(b + 14);
    const unsigned fats = b[16];
    const unsigned rootEntries = Le16(b + 17);
    const std::uint32_t total16 = Le16(b + 19);
    const std::uint32_t fatSize16 = Le16(b + 22);
    const std::uint32_t total32 = Le32(b + 32);
    const std::uint32_t fatSize32 = Le32(b + 36);
    if (bytesPerSector < 512 || bytesPerSector > 4096 || !PowerOfTwo(bytesPerSector) ||
        !PowerOfTwo(sectorsPerCluster) || reserved == 0 || fats == 0 || fats > 2)
        return std::nullopt;
    // The 16-bit fields win when nonzero; zero there means the count is in the 32-bit field.
    const std::uint64_t total = total16 ? total16 : total32;
    const std::uint64_t fatSize = fatSize16 ? fatSize16 : fatSize32;
    if (total == 0 || fatSize == 0)
        return std::nullopt;
    // Each root entry takes 32 bytes, rounded up to whole sectors: 512 entries in 512-byte sectors
    // give 32 sectors.
    const std::uint64_t rootSectors = (rootEntries * 32ull + bytesPerSector - 1) / bytesPerSector;
    const std::uint64_t meta = reserved + fats * fatSize + rootSectors;
    if (meta >= total)
        return std::nullopt;
    const std::uint64_t clusters = (total - meta) / sectorsPerCluster;

    FileSystemInfo info;
    std::string label;
    if (rootEntries == 0 && fatSize16 == 0) {
        info.name = "FAT32";
        info.mbrType = 0x0C;
        if (b[66] == 0x29)
            label = Label(b + 71, 11);
    } else {
        info.name = "FAT";
        // Fewer than 4085 clusters means FAT12 (type 0x01). Otherwise FAT16 takes 0x04 when the
        // sector count fits the 16-bit field and 0x06 when it needs the 32-bit one.
        info.mbrType = clusters < 4085 ? 0x01 : (total16 ? 0x04 : 0x06);
        if (b[38] == 0x29)
            label = Label(b + 43, 11);
    }
    // "NO NAME" is the placeholder that formatters write, so it is kept as no label.
    if (label != "NO NAME")
        info.label = label;
    return info;
}

} // namespace

std::optional<FileSystemInfo> ProbeFileSystem(const SectorReader& read, std::uint64_t offset) {
    std::vector<std::uint8_t> b(2048);
    if (!read(offset, b.data(), b.size()))
        return std::nullopt;

    // NTFS and exFAT are checked before FAT, so their boot sectors are never handed to ProbeFat.
    if (std::memcmp(b.data() + 3, "NTFS    ", 8) == 0)
        return FileSystemInfo{"NTFS", "", 0x07};
    if (std::memcmp(b.data() + 3, "EXFAT   ", 8) == 0)
        return FileSystemInfo{"exFAT", "", 0x07};
    if (b[510] == 0x55 && b[511] == 0xAA)
        if (auto fat = ProbeFat(b.data()))
            return fat;

    const std::uint8_t* super = b.data() + 1024;
    if (Le16(super + 56) == 0xEF53) {
        const std::uint32_t compat = Le32(super + 92);
        const std::uint32_t incompat = Le32(super + 96);
        FileSystemInfo info;
        info.mbrType = 0x83;
        info.label = Label(super + 120, 16);
        // extents, 64bit or flex_bg make it ext4; a journal without them ext3.
        if (incompat & (0x40 | 0x80 | 0x200))
            info.name = "ext4";
        else if (compat & 0x4)
            info.name = "ext3";
        else
            info.name = "ext2";
        return info;
    }
    return std::nullopt;
}

} // namespace usb
