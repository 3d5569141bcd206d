// Mounting and object life: drive numbers, finding the volume (boot sector, partition table),
// exFAT recognition, unmounting, device failures, path and name errors.
#include "fat_fixture.h"

#include <cstring>
#include <stdexcept>

namespace fattest {
namespace {

// Stores v little-endian with the low byte first, so 4096 (0x1000) written at offset at puts 0x00,
// 0x10, 0x00, 0x00 into d[at] to d[at + 3]. d must hold at least at + 4 bytes.
void put32(Bytes& d, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        d[at + i] = std::uint8_t(v >> (8 * i));
}

// A partition entry of the MBR in sector 0.
void mbr_entry(Bytes& d, int index, BYTE type, std::uint32_t first, std::uint32_t count) {
    // Entries are 16 bytes each from offset 446, so index must be 0 to 3, and entry 3 ends exactly
    // at 510 where the signature starts. Only the type, first sector and sector count are set;
    // every other byte of the entry keeps what d already holds.
    const std::size_t e = 446 + 16 * std::size_t(index);
    d[e + 4] = type;
    put32(d, e + 8, first);
    put32(d, e + 12, count);
    // The signature is written again on every call, so one entry is enough for sector 0 to read as
    // a partition table.
    d[510] = 0x55;
    d[511] = 0xAA;
}

// Only the jump bytes, the name field and the signature are set, and every other byte stays zero.
// The exFAT test expects this sector to be recognised.
Bytes exfat_boot_sector() {
    Bytes b(512);
    b[0] = 0xEB;
    b[1] = 0x76;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "EXFAT   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST_F(FatTest, OnlyDriveZeroExists) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    // With nothing registered yet, a second drive number and a letter prefix both give
    // FR_INVALID_DRIVE.
    EXPECT_EQ(f_mount(&fs, L"1:", 1), FR_INVALID_DRIVE);
    EXPECT_EQ(f_mount(&fs, L"C:", 1), FR_INVALID_DRIVE);
    ASSERT_EQ(mount(), FR_OK);
    // A failed registration on another drive leaves drive 0 mounted.
    FATFS other{};
    EXPECT_EQ(f_mount(&other, L"1:", 1), FR_INVALID_DRIVE);
    // fs still reports FAT32, so the refused registration did not touch drive 0.
    EXPECT_EQ(fs.fs_type, FS_FAT32);
    FIL f{};
    EXPECT_EQ(f_open(&f, L"1:x.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_INVALID_DRIVE);
    // The test expects the prefix "00" to count as drive 0, so leading zeros are accepted.
    EXPECT_EQ(f_open(&f, L"00:x.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    EXPECT_EQ(f_close(&f), FR_OK);
    unmount();
    // After unmount no record is registered for drive 0, which gives FR_NOT_ENABLED rather than an
    // invalid-drive result.
    EXPECT_EQ(f_open(&f, L"0:x.txt", FA_READ), FR_NOT_ENABLED);
}

TEST_F(FatTest, DelayedMountHappensOnFirstUse) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    // Option 0 only registers the record, and fs_type 0 shows that the volume has not been read
    // yet.
    ASSERT_EQ(f_mount(&fs, L"0:", 0), FR_OK);
    EXPECT_EQ(fs.fs_type, 0);
    // The first call that needs the volume performs the mount, after which fs_type reports FAT32.
    EXPECT_EQ(f_mkdir(L"0:efi"), FR_OK);
    EXPECT_EQ(fs.fs_type, FS_FAT32);
}

TEST_F(FatTest, VolumeIsFoundThroughTheFirstUsablePartitionEntry) {
    const auto part = tmp.path() / "part.img";
    int status;
    // With -C, mkfs.fat creates a 16384 KiB image, which is 32768 sectors of 512 bytes.
    const std::string out = run("mkfs.fat -C -F 16 " + quote(part.string()) + " 16384", &status);
    ASSERT_EQ(status, 0) << out;
    const Bytes volume = load(part);
    const std::uint32_t first = 4096;
    // The device holds 4096 leading sectors, then the volume, then 100 spare sectors: (4096 +
    // 32768 + 100) * 512 bytes.
    Bytes d((first + volume.size() / 512 + 100) * 512, 0);
    std::copy(volume.begin(), volume.end(), d.begin() + first * 512);
    // Each of entries 0 to 2 fails in a different way and only entry 3 holds the volume, so the
    // search has to go past every earlier entry.
    mbr_entry(d, 0, 0x00, 0, std::uint32_t(d.size() / 512)); // first sector 0: skipped
    mbr_entry(d, 1, 0x0C, 0x7FFFFFFF, 100);                  // outside the device: skipped
    mbr_entry(d, 2, 0x83, 100, 100);                         // no FAT volume there
    mbr_entry(d, 3, 0x06, first, std::uint32_t(volume.size() / 512));
    use(d);
    ASSERT_EQ(mount(), FR_OK);
    EXPECT_EQ(fs.fs_type, FS_FAT16);
    // volbase equals the partition's first sector, so the volume came from entry 3.
    EXPECT_EQ(fs.volbase, first);
    ASSERT_EQ(write_file(L"0:In Partition.txt", pattern(1234, 3)), FR_OK);
    unmount();
    // Entry 1 points far beyond the device, and a zero out-of-range count shows that nothing was
    // read there.
    EXPECT_EQ(memdisk::stats().out_of_range, 0u);
    // Copies only the partition's sectors back into part.img, so fsck.fat and mtools see a bare
    // volume that holds the new file.
    save(Bytes(disk.begin() + first * 512, disk.begin() + first * 512 + std::ptrdiff_t(volume.size())), part);
    expect_fsck_clean(part);
    EXPECT_EQ(mtools_tree(part, tmp.path() / "out").at("In Partition.txt"), pattern(1234, 3));
}

TEST_F(FatTest, NoVolumeWithoutBootSectorOrUsableEntry) {
    Bytes d(4 * MiB, 0);
    use(d);
    // An all-zero device has neither a boot sector nor a partition table.
    EXPECT_EQ(mount(), FR_NO_FILESYSTEM);
    // A table whose only entry leads to zeros must still give FR_NO_FILESYSTEM and leave fs_type
    // at 0.
    mbr_entry(d, 0, 0x0C, 2048, 1000); // points at zeros
    use(d);
    EXPECT_EQ(mount(), FR_NO_FILESYSTEM);
    EXPECT_EQ(fs.fs_type, 0);
    // For a zero-length device the test only requires that mounting fails, not which error it
    // gives.
    use(Bytes(0));
    EXPECT_NE(mount(), FR_OK);
    EXPECT_EQ(memdisk::stats().out_of_range, 0u);
}

TEST_F(FatTest, ExFatIsRecognisedButNeverWritten) {
    for (bool partitioned : {false, true}) {
        SCOPED_TRACE(partitioned ? "behind a partition table" : "at sector 0");
        Bytes d(8 * MiB, 0);
        const Bytes boot = exfat_boot_sector();
        // Sector 2048 is byte offset 1 MiB, and entry 0 covers 4096 sectors from there.
        const std::size_t at = partitioned ? 2048 * 512 : 0;
        std::copy(boot.begin(), boot.end(), d.begin() + std::ptrdiff_t(at));
        if (partitioned)
            mbr_entry(d, 0, 0x07, 2048, 4096);
        // Each pass starts from a newly built image, so its write count and contents are judged on
        // their own.
        use(d);
        ASSERT_EQ(mount(), FR_OK);
        EXPECT_EQ(fs.fs_type, FS_EXFAT);
        FIL f{};
        // On the exFAT volume, both creating a file and making a directory give
        // FR_WRITE_PROTECTED.
        EXPECT_EQ(f_open(&f, L"0:TBLCFG.DAT", FA_WRITE | FA_CREATE_ALWAYS), FR_WRITE_PROTECTED);
        EXPECT_EQ(f_mkdir(L"0:efi"), FR_WRITE_PROTECTED);
        // Zero writes and a byte-for-byte equal disk show that the refused calls left the image
        // untouched, partition table included.
        EXPECT_EQ(memdisk::stats().writes, 0u);
        EXPECT_TRUE(disk == d);
    }
}

TEST_F(FatTest, UnmountInvalidatesOpenObjects) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    FIL f{};
    ASSERT_EQ(f_open(&f, L"0:a.txt", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    DIR d{};
    ASSERT_EQ(f_opendir(&d, L"0:"), FR_OK);
    // f and d are still open when the volume is unmounted.
    unmount();
    EXPECT_EQ(fs.fs_type, 0);
    UINT bw = 0;
    // Both objects now fail with FR_INVALID_OBJECT.
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_INVALID_OBJECT);
    FILINFO fi{};
    EXPECT_EQ(f_readdir(&d, &fi), FR_INVALID_OBJECT);
    // A new mount of the same record does not revive them.
    ASSERT_EQ(mount(), FR_OK);
    EXPECT_EQ(f_write(&f, "x", 1, &bw), FR_INVALID_OBJECT);
    // Closing them fails too, so objects that were open at unmount cannot be closed afterwards.
    EXPECT_EQ(f_close(&f), FR_INVALID_OBJECT);
    EXPECT_EQ(f_closedir(&d), FR_INVALID_OBJECT);
}

TEST_F(FatTest, DeviceNotReadyOrThrowing) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    // STA_NOINIT in the device status makes mount fail with FR_NOT_READY.
    memdisk::set_status(STA_NOINIT);
    EXPECT_EQ(mount(), FR_NOT_READY);
    // STA_PROTECT still lets the volume mount, but any change is then refused with
    // FR_WRITE_PROTECTED.
    memdisk::set_status(STA_PROTECT);
    ASSERT_EQ(mount(), FR_OK);
    EXPECT_EQ(f_mkdir(L"0:efi"), FR_WRITE_PROTECTED);
    // The status goes back to 0 so that the later mounts see a ready, writable device.
    memdisk::set_status(0);
    // An error thrown by the device layer leaves the engine unchanged and the volume unmounted.
    memdisk::throw_on_initialize(true);
    // The exception passes out of mount, and fs_type 0 shows that nothing was mounted.
    EXPECT_THROW(mount(), std::runtime_error);
    EXPECT_EQ(fs.fs_type, 0);
    memdisk::throw_on_initialize(false);
    // Once throwing is switched off, the same record mounts normally.
    EXPECT_EQ(mount(), FR_OK);
}

TEST_F(FatTest, WriteFailureIsReportedAndSticks) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    FIL f{};
    ASSERT_EQ(f_open(&f, L"0:big.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    // From here on writes fail, so the 100000-byte write cannot reach the disk.
    memdisk::fail_writes_after(0);
    const Bytes data = pattern(100000, 1);
    UINT bw = 0;
    EXPECT_EQ(f_write(&f, data.data(), UINT(data.size()), &bw), FR_DISK_ERR);
    memdisk::fail_writes_after(-1);
    // After the device setting changes to -1, the file still returns FR_DISK_ERR on write and on
    // close: the error stays with the file object.
    EXPECT_EQ(f_write(&f, data.data(), 10, &bw), FR_DISK_ERR);
    EXPECT_EQ(f_close(&f), FR_DISK_ERR);
    memdisk::fail_writes_after(0);
    // A new operation that must write, here f_mkdir, reports FR_DISK_ERR while writes fail again.
    EXPECT_EQ(f_mkdir(L"0:efi"), FR_DISK_ERR);
}

// Each row is a path with the results expected when it is first created as a file and then made as
// a directory, on the volume that PathTest::SetUp prepares.
struct PathCase {
    const char* name;
    const TCHAR* path;
    FRESULT open_write; // f_open with 0x0A
    FRESULT mkdir;
    bool created = false; // the open made a new file (removed again before the mkdir)
};

// Rows refer to efi and file.txt, which exist before every case. For ExistingFileAsDirectory,
// f_open truncates file.txt and leaves it in place, so the later mkdir meets FR_EXIST.
const PathCase kPaths[] = {
    {"MissingParent", L"0:nodir\\x.txt", FR_NO_PATH, FR_NO_PATH},
    {"ParentIsAFile", L"0:file.txt\\x", FR_NO_PATH, FR_NO_PATH},
    {"ExistingDirectory", L"0:efi", FR_DENIED, FR_EXIST},
    {"ExistingFileAsDirectory", L"0:file.txt", FR_OK, FR_EXIST},
    {"Root", L"0:", FR_INVALID_NAME, FR_INVALID_NAME},
    {"RootWithSeparator", L"0:\\", FR_INVALID_NAME, FR_INVALID_NAME},
    {"Star", L"0:a*b", FR_INVALID_NAME, FR_INVALID_NAME},
    {"Question", L"0:efi\\a?b", FR_INVALID_NAME, FR_INVALID_NAME},
    {"ColonInName", L"0:efi\\a:b", FR_INVALID_NAME, FR_INVALID_NAME},
    {"Dot", L"0:efi\\.", FR_INVALID_NAME, FR_INVALID_NAME},
    {"DotDot", L"0:efi\\..\\x", FR_INVALID_NAME, FR_INVALID_NAME},
    {"ControlCharacter", L"0:a\tb", FR_INVALID_NAME, FR_INVALID_NAME},
    {"SlashSeparatorsAndDoubledOnes", L"0:/efi//boot.txt", FR_OK, FR_OK, true},
    {"LeadingBackslash", L"0:\\efi\\x.txt", FR_OK, FR_OK, true},
};

class PathTest : public FatTest, public ::testing::WithParamInterface<PathCase> {
protected:
    // Every parameter gets its own freshly formatted volume that holds the directory efi and a
    // 10-byte file.txt.
    void SetUp() override {
        ASSERT_EQ(format(40 * MiB), FR_OK);
        ASSERT_EQ(mount(), FR_OK);
        ASSERT_EQ(f_mkdir(L"0:efi"), FR_OK);
        ASSERT_EQ(write_file(L"0:file.txt", pattern(10, 1)), FR_OK);
    }
};

TEST_P(PathTest, ResultsOfOpenAndMkdir) {
    const PathCase& c = GetParam();
    FIL f{};
    const FRESULT r = f_open(&f, c.path, FA_WRITE | FA_CREATE_ALWAYS);
    EXPECT_EQ(r, c.open_write);
    // Only a successful open needs closing.
    if (r == FR_OK) {
        EXPECT_EQ(f_close(&f), FR_OK);
    }
    // The file the open created is removed, so f_mkdir is judged on a free name.
    if (c.created) {
        ASSERT_EQ(f_unlink(c.path), FR_OK);
    }
    // For the slash and leading-backslash rows, a successful mkdir shows that both path forms
    // reach efi.
    EXPECT_EQ(f_mkdir(c.path), c.mkdir);
}

INSTANTIATE_TEST_SUITE_P(Paths, PathTest, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FatTest, NameLengthLimit) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    // 255 characters is the longest name accepted; the 256-character name that follows gives
    // FR_INVALID_NAME.
    const std::wstring longest(255, L'n');
    EXPECT_EQ(write_file(L"0:" + longest, pattern(5, 1)), FR_OK);
    EXPECT_EQ(write_file(L"0:" + longest + L"n", pattern(5, 1)), FR_INVALID_NAME);
    // A character outside the basic plane takes two UTF-16 units.
    EXPECT_EQ(write_file(L"0:" + std::wstring(254, L'n') + L"\U0001F600", pattern(5, 1)), FR_INVALID_NAME);
    FILINFO fi{};
    ASSERT_EQ(f_stat((L"0:" + longest).c_str(), &fi), FR_OK);
    // f_stat returns the whole 255-character name unchanged in fname.
    EXPECT_EQ(std::wstring(fi.fname), longest);
    EXPECT_EQ(fi.fsize, 5u);
}

TEST_F(FatTest, ListingUnlinkAndDirectoryRules) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    ASSERT_EQ(f_mkdir(L"0:Folder"), FR_OK);
    ASSERT_EQ(write_file(L"0:Folder\\One File.txt", pattern(5000, 1)), FR_OK);
    ASSERT_EQ(write_file(L"0:Folder\\TWO.TXT", pattern(7, 2)), FR_OK);
    DIR d{};
    ASSERT_EQ(f_opendir(&d, L"0:Folder"), FR_OK);
    std::vector<std::pair<std::string, FSIZE_t>> seen;
    FILINFO fi{};
    // Reading stops at an error or at an empty fname, which marks the end of the directory.
    while (f_readdir(&d, &fi) == FR_OK && fi.fname[0])
        seen.emplace_back(utf8(fi.fname), fi.fsize);
    EXPECT_EQ(f_closedir(&d), FR_OK);
    const std::vector<std::pair<std::string, FSIZE_t>> want{{"One File.txt", 5000}, {"TWO.TXT", 7}};
    // The expected order is the order in which the files were created.
    EXPECT_EQ(seen, want);
    // A path to a file and a missing name both give FR_NO_PATH from f_opendir.
    EXPECT_EQ(f_opendir(&d, L"0:Folder\\TWO.TXT"), FR_NO_PATH);
    EXPECT_EQ(f_opendir(&d, L"0:Nothing"), FR_NO_PATH);

    FIL f{};
    // Opening a directory as a file gives FR_NO_FILE.
    EXPECT_EQ(f_open(&f, L"0:Folder", FA_READ), FR_NO_FILE);
    EXPECT_EQ(f_unlink(L"0:Folder"), FR_DENIED) << "not empty";
    DWORD before = 0, after = 0;
    ASSERT_EQ(f_getfree(L"0:", &before, nullptr), FR_OK);
    // The name differs in case from the stored one, and the lookup ignores case.
    EXPECT_EQ(f_unlink(L"0:Folder\\one file.TXT"), FR_OK);
    EXPECT_EQ(f_unlink(L"0:Folder\\TWO.TXT"), FR_OK);
    // A second unlink of the same name gives FR_NO_FILE.
    EXPECT_EQ(f_unlink(L"0:Folder\\TWO.TXT"), FR_NO_FILE);
    EXPECT_EQ(f_unlink(L"0:Folder"), FR_OK);
    ASSERT_EQ(f_getfree(L"0:", &after, nullptr), FR_OK);
    // 12 clusters come back with 512-byte clusters: 5000 bytes take 10 (9.77 rounded up), the
    // 7-byte file takes 1 and the folder's own cluster makes 1.
    EXPECT_EQ(after - before, 10u + 1u + 1u);
    unmount();
    const auto img = image();
    expect_fsck_clean(img);
    // After the unlinks, fsck.fat must find no leftovers and mtools must see an empty volume.
    EXPECT_TRUE(mtools_tree(img, tmp.path() / "out").empty());
}

TEST_F(FatTest, GrowingDirectoryAcrossClustersAndFixedRootLimit) {
    // The MKFS_PARM fields are format, FAT copies, alignment, root entries and cluster size.
    // FM_FAT gives a FAT12 or FAT16 volume whose root is a fixed area, here 32 entries.
    const MKFS_PARM p{FM_FAT | FM_SFD, 2, 0, 32, 0}; // a root of 32 entries
    ASSERT_EQ(format(4 * MiB, p), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    ASSERT_EQ(f_mkdir(L"0:SUB"), FR_OK);
    Tree expect{{"SUB", kDirMarker}};
    // Names such as "A file number 7" have 15 to 17 characters and need two 13-character long
    // entries plus the short one. 120 files then take 360 entries, 11520 bytes, far more than one
    // cluster.
    for (int i = 0; i < 120; ++i) { // three entries each: the directory grows over many clusters
        const std::wstring name = L"SUB\\A file number " + std::to_wstring(i);
        ASSERT_EQ(write_file(L"0:" + name, pattern(std::size_t(i), unsigned(i))), FR_OK);
        expect["SUB/A file number " + std::to_string(i)] = pattern(std::size_t(i), unsigned(i));
    }
    int made = 0;
    FRESULT r = FR_OK;
    // Short 8.3 names are added to the root one at a time until a create fails; the cap of 100
    // ends the loop if the root never fills.
    while (r == FR_OK && made < 100) {
        r = write_file(L"0:ROOT" + std::to_wstring(made) + L".TXT", {});
        if (r == FR_OK)
            expect["ROOT" + std::to_string(made++) + ".TXT"] = {};
    }
    // A full fixed root cannot grow, so the create is refused with FR_DENIED.
    EXPECT_EQ(r, FR_DENIED);
    EXPECT_EQ(made, 31); // 32 entries, one used by SUB
    unmount();
    const auto img = image();
    expect_fsck_clean(img);
    const Tree got = mtools_tree(img, tmp.path() / "out");
    EXPECT_EQ(got.size(), expect.size());
    // Every expected name, each file inside SUB included, must appear with identical bytes.
    for (const auto& [name, bytes] : expect)
        EXPECT_TRUE(got.count(name) && got.at(name) == bytes) << name;
}

} // namespace
} // namespace fattest
