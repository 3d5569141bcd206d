// Formatting: every FAT type with and without a partition table, judged by fsck.fat and mtools;
// formats that cannot be done write nothing.
#include "fat_fixture.h"

#include <algorithm>
#include <cstring>

namespace fattest {
namespace {

struct FormatCase {
    const char* name;
    std::size_t bytes;
    MKFS_PARM parm;
    FRESULT result;
    BYTE type; // expected fs_type after mounting
};

// Sizes sit around the type limits: 16 MiB is too small for FAT32 with the wrapper parameters,
// while 40 MiB is enough. FM_SFD cases get no partition table.
const FormatCase kFormats[] = {
    {"Fat32WrapperParams40MiB", 40 * MiB, kWrapperParams, FR_OK, FS_FAT32},
    {"Fat32TooSmall16MiB", 16 * MiB, kWrapperParams, FR_MKFS_ABORTED, 0},
    {"Fat32PartitionedTwoFatsAutoCluster", 64 * MiB, {FM_FAT32, 2, 0, 0, 0}, FR_OK, FS_FAT32},
    {"Fat32Partitioned1KClusters", 80 * MiB, {FM_FAT32, 2, 2048, 0, 1024}, FR_OK, FS_FAT32},
    {"Fat16NoTable", 16 * MiB, {FM_FAT | FM_SFD, 2, 0, 512, 0}, FR_OK, FS_FAT16},
    {"Fat16Partitioned", 24 * MiB, {FM_FAT, 2, 8, 256, 2048}, FR_OK, FS_FAT16},
    {"Fat12NoTable1MiB", 1 * MiB, {FM_FAT | FM_SFD, 2, 0, 224, 0}, FR_OK, FS_FAT12},
    {"Fat12PartitionedFloppySize", 1440 * 1024, {FM_FAT, 1, 1, 0, 0}, FR_OK, FS_FAT12},
    {"AnyTypeSmallVolumeGetsFat12", 2 * MiB, {FM_ANY | FM_SFD, 0, 0, 0, 0}, FR_OK, FS_FAT12},
    {"AnyTypeFallsBackToFat32", 40 * MiB, {FM_ANY | FM_SFD, 1, 0, 0, 512}, FR_OK, FS_FAT32},
    {"Fat16FixedClusterTooManyClusters", 64 * MiB, {FM_FAT | FM_SFD, 1, 0, 512, 512}, FR_MKFS_ABORTED, 0},
    {"ExFatOnlyIsRefused", 8 * MiB, {FM_EXFAT | FM_SFD, 1, 0, 0, 0}, FR_MKFS_ABORTED, 0},
    {"TinyDevice", 16 * 512, {FM_ANY, 1, 0, 0, 0}, FR_MKFS_ABORTED, 0},
};

class FormatTest : public FatTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatTest, GivesAVolumeTheToolsAcceptOrWritesNothing) {
    const FormatCase& c = GetParam();
    // Filling with 0xA5 lets the test confirm that a refused format wrote not a single byte.
    use(Bytes(c.bytes, 0xA5));
    std::vector<BYTE> work(0x100000);
    // A 1 MiB work buffer; the result must match the case exactly, and on failure nothing may be
    // written.
    ASSERT_EQ(f_mkfs(L"0:", &c.parm, work.data(), UINT(work.size())), c.result);
    EXPECT_EQ(memdisk::stats().out_of_range, 0u);
    if (c.result != FR_OK) {
        EXPECT_EQ(memdisk::stats().writes, 0u);
        EXPECT_TRUE(std::all_of(disk.begin(), disk.end(), [](BYTE b) { return b == 0xA5; }));
        return;
    }
    ASSERT_EQ(mount(), FR_OK);
    EXPECT_EQ(fs.fs_type, c.type);
    // A FAT count of 0 in the parameters means one FAT.
    EXPECT_EQ(fs.n_fats, c.parm.n_fat ? c.parm.n_fat : 1);
    if (c.parm.au_size) {
        // au_size is in bytes and csize in 512-byte sectors, so 1024 means csize 2.
        EXPECT_EQ(fs.csize * 512, c.parm.au_size);
    }
    if (c.parm.align > 1) {
        // align is in sectors, and the data area must start on a multiple of it.
        EXPECT_EQ(fs.database % c.parm.align, 0u) << "data area not aligned";
    }

    std::size_t offset = 0;
    if (!(c.parm.fmt & FM_SFD)) {
        // One partition from the first aligned sector to the end of the disk.
        const BYTE* e = disk.data() + 446;
        // The first MBR entry, at 446, holds its start sector at bytes 8-11 and its sector count
        // at 12-15, both little-endian.
        const DWORD start = DWORD(e[8] | e[9] << 8 | e[10] << 16 | e[11] << 24);
        const DWORD count = DWORD(e[12] | e[13] << 8 | e[14] << 16 | e[15] << 24);
        EXPECT_EQ(disk[510], 0x55);
        EXPECT_EQ(disk[511], 0xAA);
        EXPECT_GE(start, 63u);
        EXPECT_EQ(start + count, disk.size() / 512);
        EXPECT_EQ(fs.volbase, start);
        const BYTE type = e[4];
        // FAT12 must get its one type code, and FAT16 either of two.
        if (c.type == FS_FAT32)
            EXPECT_EQ(type, 0x0C);
        else if (c.type == FS_FAT12)
            EXPECT_EQ(type, 0x01);
        else
            EXPECT_TRUE(type == 0x04 || type == 0x06);
        offset = std::size_t(start) * 512;
    }
    ASSERT_EQ(f_mkdir(L"0:Some Folder"), FR_OK);
    ASSERT_EQ(write_file(L"0:Some Folder\\hello world.txt", pattern(3000, 1)), FR_OK);
    unmount();

    // fsck.fat reads the volume itself; mtools reads the whole disk through its partition table.
    const auto vol = tmp.path() / "volume.img";
    save(Bytes(disk.begin() + std::ptrdiff_t(offset), disk.end()), vol);
    expect_fsck_clean(vol);
    int status;
    // For a partitioned disk, mtools is given the partition's byte offset through the @@ suffix.
    const std::string img = image().string() + (offset ? "@@" + std::to_string(offset) : "");
    // -/ lists recursively and -b prints bare full paths, which the search below relies on.
    const std::string out = run("mdir -/ -b -i " + quote(img) + " ::", &status);
    EXPECT_EQ(status, 0) << out;
    // The file, inside a folder whose name has a space, must appear under its long name.
    EXPECT_NE(out.find("::/Some Folder/hello world.txt"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadParam {
    const char* name;
    const TCHAR* path;
    MKFS_PARM parm;
    UINT work;
    FRESULT result;
};

// Each case is refused because of its parameters, work size or drive, before the device is
// touched.
const BadParam kBadParams[] = {
    {"ClusterNotPowerOfTwo", L"0:", {FM_FAT32, 1, 0, 0, 1000}, 4096, FR_INVALID_PARAMETER},
    {"ClusterTooLarge", L"0:", {FM_FAT, 1, 0, 0, 0x20000}, 4096, FR_INVALID_PARAMETER},
    {"ThreeFats", L"0:", {FM_FAT, 3, 0, 0, 0}, 4096, FR_INVALID_PARAMETER},
    {"AlignNotPowerOfTwo", L"0:", {FM_FAT, 1, 3, 0, 0}, 4096, FR_INVALID_PARAMETER},
    {"WorkBufferTooSmall", L"0:", {FM_FAT, 1, 0, 0, 0}, 100, FR_NOT_ENOUGH_CORE},
    {"OtherDrive", L"1:", {FM_FAT, 1, 0, 0, 0}, 4096, FR_INVALID_DRIVE},
};

class FormatParamTest : public FatTest, public ::testing::WithParamInterface<BadParam> {};

TEST_P(FormatParamTest, IsRefusedBeforeAnyWrite) {
    const BadParam& c = GetParam();
    use(Bytes(4 * MiB, 0x11));
    std::vector<BYTE> work(c.work);
    EXPECT_EQ(f_mkfs(c.path, &c.parm, work.data(), c.work), c.result);
    // Writes are counted from the attach in use(), so any sector written during the refused call
    // shows up here.
    EXPECT_EQ(memdisk::stats().writes, 0u);
}

INSTANTIATE_TEST_SUITE_P(BadParams, FormatParamTest, ::testing::ValuesIn(kBadParams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FatTest, FormatUnmountsTheRegisteredVolumeAndKeepsToTheDevice) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    // A device that ends short of the buffer: nothing beyond its sector count is touched.
    Bytes bigger(41 * MiB, 0x5A);
    // swap keeps the fixture's disk as owner of the buffer that is attached.
    disk.swap(bigger);
    memdisk::attach(disk.data(), 40 * MiB);
    std::vector<BYTE> work(0x100000);
    ASSERT_EQ(f_mkfs(L"0:", &kWrapperParams, work.data(), UINT(work.size())), FR_OK);
    // f_mkfs on a drive with a registered volume must unregister it, leaving fs_type at 0.
    EXPECT_EQ(fs.fs_type, 0) << "the old mount must be gone";
    EXPECT_TRUE(std::all_of(disk.begin() + 40 * MiB, disk.end(), [](BYTE b) { return b == 0x5A; }));
    EXPECT_EQ(memdisk::stats().out_of_range, 0u);
    ASSERT_EQ(mount(), FR_OK);
    EXPECT_EQ(fs.fs_type, FS_FAT32);
    DWORD free_clusters = 0;
    FATFS* vol = nullptr;
    ASSERT_EQ(f_getfree(L"0:", &free_clusters, &vol), FR_OK);
    // Two of the n_fatent entries are reserved and one cluster holds the root, so a fresh volume
    // has n_fatent - 3 free.
    EXPECT_EQ(free_clusters, fs.n_fatent - 3); // all but the root directory
}

TEST_F(FatTest, FormatWithoutWorkBufferUsesItsOwn) {
    use(Bytes(8 * MiB));
    const MKFS_PARM p{FM_FAT | FM_SFD, 2, 0, 512, 0};
    // A null work buffer with size 0 must still format.
    ASSERT_EQ(f_mkfs(L"0:", &p, nullptr, 0), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    EXPECT_EQ(fs.fs_type, FS_FAT16);
    unmount();
    expect_fsck_clean(image());
}

} // namespace
} // namespace fattest
