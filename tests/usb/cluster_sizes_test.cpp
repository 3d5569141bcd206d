/*
 * Runs ComputeClusterSizes over a table of disk and sector sizes. For FAT16, FAT32, NTFS and exFAT
 * it compares the allowed mask and the default size, and it expects nothing allowed for ReFS. It
 * then checks that resq::SetClusterSizes accepts FAT32 exactly where the table marks it as
 * suiting, raising ERROR_WRONG_DISK otherwise. A separate test shows that file system index 6
 * raises ERROR_UNRECOGNIZED_MEDIA.
 */
#include "usb/removable.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

struct ClusterCase {
    const char* what;
    std::uint64_t size;
    std::uint32_t sectorSize;
    // The expected return value of ComputeClusterSizes; only the 300 TiB case expects false.
    bool any;
    // Each pair is checked against clusterSizes[fs].allowed and defaultSize. In the cases that
    // give a file system no sizes, both are expected to be 0.
    ClusterSize fat16, fat32, ntfs, exfat;
    bool fat32Suits;
};

const ClusterCase cluster_cases[] = {
    {"16 MiB: FAT32 impossible",
     16 * MiB,
     512,
     true,
     {0x1E00, 512},
     {0, 0},
     {0x1FE00, 4096},
     {0x3FFFE00, 0x1000},
     false},
    {"32 MiB + 100 KiB: the FAT32 mask is emptied",
     32 * MiB + 100 * 1024,
     512,
     true,
     {0x3C00, 1024},
     {0, 0},
     {0x1FE00, 4096},
     {0x3FFFE00, 0x1000},
     false},
    {"256 MiB: default falls back to the lowest allowed size",
     256 * MiB,
     512,
     true,
     {0x1E000, 0x2000},
     {0xE00, 0x200},
     {0x1FE00, 4096},
     {0x3FFFE00, 0x8000},
     true},
    {"16 GiB with 512-byte sectors",
     16 * GiB,
     512,
     true,
     {0, 0},
     {0x1F000, 8192},
     {0x1FE00, 4096},
     {0x3FFFE00, 0x8000},
     true},
    {"100 MiB with 4096-byte sectors",
     100 * MiB,
     4096,
     true,
     {0x7000, 0x1000},
     {0, 0},
     {0x1F000, 4096},
     {0x3FFF000, 0x1000},
     false},
    {"64 GiB: FAT32 only with large clusters",
     64 * GiB,
     512,
     true,
     {0, 0},
     {0x1C000, 0x8000},
     {0x1FE00, 4096},
     {0x3FFFE00, 0x20000},
     true},
    {"300 TiB: nothing fits", 300 * TiB, 512, false, {0, 0}, {0, 0}, {0, 0}, {0, 0}, false},
};

class ClusterSizeTable : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterSizeTable, Computes) {
    const ClusterCase& c = GetParam();
    DriveInformation info;
    info.diskSize = c.size;
    info.sectorSize = c.sectorSize;
    // The case text is streamed into every failure message, so a failing row can be told apart.
    EXPECT_EQ(ComputeClusterSizes(info), c.any) << c.what;
    auto expect = [&](int fs, const ClusterSize& want) {
        EXPECT_EQ(info.clusterSizes[fs].allowed, want.allowed) << c.what << " fs " << fs;
        EXPECT_EQ(info.clusterSizes[fs].defaultSize, want.defaultSize) << c.what << " fs " << fs;
    };
    expect(FS_FAT16, c.fat16);
    expect(FS_FAT32, c.fat32);
    expect(FS_NTFS, c.ntfs);
    expect(FS_EXFAT, c.exfat);
    EXPECT_EQ(info.clusterSizes[FS_REFS].allowed, 0u);
    if (c.fat32Suits) {
        EXPECT_NO_THROW(resq::SetClusterSizes(FS_FAT32, info));
    } else {
        try {
            resq::SetClusterSizes(FS_FAT32, info);
            // Reached only when no exception was thrown. ADD_FAILURE records the failure and lets
            // the test go on.
            ADD_FAILURE() << c.what << ": FAT32 accepted";
        } catch (CvBase::CCvError& error) {
            // Exceptions of other types are not caught and fail the test.
            EXPECT_EQ(error.GetCode(), ERROR_WRONG_DISK);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, ClusterSizeTable, ::testing::ValuesIn(cluster_cases));

TEST(ClusterSizes, UnknownFileSystemIndexIsRefused) {
    DriveInformation info;
    info.diskSize = 16 * GiB;
    info.sectorSize = 512;
    // The result is ignored. The table shows a 16 GiB, 512-byte-sector drive accepting FAT32, so
    // the expected error must come from the index.
    ComputeClusterSizes(info);
    try {
        resq::SetClusterSizes(6, info);
        ADD_FAILURE() << "index 6 accepted";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), ERROR_UNRECOGNIZED_MEDIA);
    }
}

} // namespace
