// The drive-information record: geometry, partition layout and the cluster sizes each file
// system allows on the drive.
#pragma once
#include <cstdint>
#include <string>

// File systems by index, as DriveInformation::fileSystem and clusterSizes use them.
inline constexpr int FS_FAT16 = 0;
inline constexpr int FS_FAT32 = 1;
inline constexpr int FS_NTFS = 2;
inline constexpr int FS_UDF = 3;
inline constexpr int FS_EXFAT = 4;
inline constexpr int FS_REFS = 5;
inline constexpr int FS_MAX = 6;
inline constexpr const char* FileSystemLabel[FS_MAX] = {"FAT", "FAT32", "NTFS", "UDF", "exFAT", "ReFS"};

inline constexpr std::uint32_t MEDIA_TYPE_REMOVABLE = 11;
inline constexpr std::uint32_t MEDIA_TYPE_FIXED = 12;

struct ClusterSize {
    std::uint32_t allowed = 0;     // one bit per cluster size in bytes (0x200 = 512)
    std::uint32_t defaultSize = 0; // the cluster size chosen by default
};

// Cleared to zero before each use.
struct DriveInformation {
    std::uint64_t diskSize = 0;
    std::uint32_t sectorsPerTrack = 0;
    std::uint32_t sectorSize = 0;      // never below 512
    std::uint32_t firstDataSector = 0; // lowest partition start; 0xFFFFFFFF without partitions
    std::uint32_t mediaType = 0;       // MEDIA_TYPE_FIXED or MEDIA_TYPE_REMOVABLE
    std::uint32_t partitionStyle = 0;  // 0 MBR (also RAW), 1 GPT
    std::uint32_t partitionCount = 0;  // user partitions (reserved, ESP and helper partitions not counted)
    std::int32_t fileSystem = -1;      // index of the first volume's file system, -1 if none
    std::uint32_t hasProtectiveMbr = 0;
    std::uint32_t hasUefiMarker = 0; // the MBR disk signature reads "UEFI"
    ClusterSize clusterSizes[FS_MAX];
};

// Reads geometry and layout of the drive into `information` and the first volume's file-system
// name ("FAT32", "NTFS", "ext4", …, at most `fileSystemNameSize` - 1 bytes) into
// `fileSystemName`, tracing both. true only when the drive carries a partition a Windows-style
// system mounts (an MBR type of FAT, NTFS/exFAT or EFI FAT, or a GPT basic-data partition);
// false also when the drive cannot be opened or read.
bool GetDrivePartitionData(int driveIndex, std::string& fileSystemName, std::size_t fileSystemNameSize,
                           DriveInformation& information);
