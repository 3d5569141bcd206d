// Which file system starts at an offset of a disk, and its label, from the boot sector or
// superblock: FAT12/16 ("FAT"), FAT32, NTFS, exFAT and ext2/3/4. Labels are read where the boot
// sector or superblock holds them (FAT, ext); NTFS and exFAT keep theirs in files and read as
// empty.
#pragma once
#include "usb/partition_table.h"

#include <cstdint>
#include <optional>
#include <string>

namespace usb {

struct FileSystemInfo {
    std::string name;         // "FAT", "FAT32", "NTFS", "exFAT", "ext2", "ext3", "ext4"
    std::string label;        // UTF-8, trailing blanks removed; empty when none
    std::uint8_t mbrType = 0; // the MBR type a partition with this file system would carry
};

std::optional<FileSystemInfo> ProbeFileSystem(const SectorReader& read, std::uint64_t offset);

} // namespace usb
