// Writing files and directories, judged by fsck.fat and mtools: every long name exactly, the
// same bytes back, short names with numeric tails, replaced files, full volumes.
#include "fat_fixture.h"

#include <algorithm>
#include <cstring>

namespace fattest {
namespace {

// Describes one file to create: its path below the drive, its size, and how it is fed to the
// engine.
struct FileSpec {
    std::wstring path;
    std::size_t size;
    UINT chunk; // bytes per f_write call, 0: all at once
};

// Turns an engine path into a Tree key: UTF-8 with forward slashes, so "efi\\boot" becomes
// "efi/boot".
std::string tree_path(const std::wstring& engine_path) {
    std::string p = utf8(engine_path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

// Writes the directories and files through the engine and records what the tools must see.
void populate(const std::vector<std::wstring>& dirs, const std::vector<FileSpec>& files, Tree* expect) {
    // Directories are made in the order given, so each parent must come before its children in
    // dirs.
    for (const auto& d : dirs) {
        // A failed ASSERT here returns only from populate; the calling test keeps running, and its
        // later checks report what is missing.
        ASSERT_EQ(f_mkdir((L"0:" + d).c_str()), FR_OK) << utf8(d);
        (*expect)[tree_path(d)] = kDirMarker;
    }
    // Each file gets the next seed, so contents differ from file to file and a cluster written to
    // the wrong file shows up.
    unsigned seed = 1;
    for (const auto& f : files) {
        const Bytes data = pattern(f.size, seed++);
        ASSERT_EQ(write_file(L"0:" + f.path, data, f.chunk), FR_OK) << utf8(f.path);
        (*expect)[tree_path(f.path)] = data;
    }
}

// Reads a file back through the engine.
Bytes read_back(const std::wstring& path) {
    FIL f{};
    EXPECT_EQ(f_open(&f, path.c_str(), FA_READ), FR_OK) << utf8(path);
    // The buffer is sized from the open file's objsize.
    Bytes out(f.objsize);
    std::size_t done = 0;
    while (done < out.size()) { // odd pieces cross sector and cluster borders
        UINT br = 0;
        // 7777 is not a multiple of 512, so successive reads start and end at changing places
        // inside sectors.
        const UINT n = UINT(std::min<std::size_t>(out.size() - done, 7777));
        EXPECT_EQ(f_read(&f, out.data() + done, n, &br), FR_OK);
        // A read that returns no bytes ends the loop; the unread tail stays zero and fails the
        // comparison instead of looping forever.
        if (br == 0)
            break;
        done += br;
    }
    EXPECT_EQ(f_close(&f), FR_OK);
    return out;
}

// Checks in both directions: every expected name must be present with the same bytes, and mtools
// must show nothing extra.
void expect_tree(const std::filesystem::path& img, const std::filesystem::path& scratch, const Tree& expect) {
    const Tree got = mtools_tree(img, scratch);
    for (const auto& [name, bytes] : expect) {
        const auto it = got.find(name);
        if (it == got.end()) {
            ADD_FAILURE() << "mtools does not show " << name;
            continue;
        }
        EXPECT_TRUE(it->second == bytes)
            << name << ": " << it->second.size() << " bytes, expected " << bytes.size();
    }
    for (const auto& [name, bytes] : got)
        EXPECT_TRUE(expect.count(name)) << "unexpected " << name;
}

TEST_F(FatTest, Fat32VolumeWithNestedDirectoriesAndFifteenFiles) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    // Directories are listed parents first, as populate needs, with Cyrillic names down to four
    // levels.
    const std::vector<std::wstring> dirs = {L"efi",
                                            L"efi\\boot",
                                            L"efi\\Kestrelworks",
                                            L"docs",
                                            L"docs\\Level Two",
                                            L"docs\\Level Two\\Третий уровень",
                                            L"docs\\Level Two\\Третий уровень\\4"};
    // Sizes sit on either side of 512-byte, 4096-byte and megabyte borders, and some are fed in
    // chunks that do not divide them, such as 10000 bytes in 4096-byte pieces.
    const std::vector<FileSpec> files = {
        {L"EMPTY.TXT", 0, 0},
        {L"one byte", 1, 0},
        {L"efi\\boot\\bootx64.efi", 1536 * 1024 + 7, 0},
        {L"efi\\boot\\grubx64.efi", 511, 0},
        {L"efi\\Kestrelworks\\fde.cfg", 512, 0},
        {L"efi\\Kestrelworks\\fdedrv_x64.efi", 4096, 0},
        {L"efi\\Kestrelworks\\Settings File.dat", 10000, 4096},
        {L"docs\\readme.md", 513, 100},
        {L"docs\\Level Two\\Chunked Large.bin", 2 * MiB + 300, 1000},
        {L"docs\\Level Two\\Третий уровень\\Файл.txt", 4097, 0},
        {L"docs\\Level Two\\Третий уровень\\4\\deep.bin", 65536, 0},
        {L"docs\\Level Two\\Третий уровень\\4\\x", 1025, 512},
        {L"root file with a long name.bin", 1 * MiB + 1, 0},
        {L"UPPER.BIN", 2048, 0},
        {L"mixed.Case.Name.tar.gz", 3000, 0},
    };
    Tree expect;
    populate(dirs, files, &expect);
    // The engine reads each file back before unmount; fsck.fat and mtools then judge the saved
    // image.
    for (const auto& f : files)
        EXPECT_EQ(read_back(L"0:" + f.path), expect[tree_path(f.path)]) << utf8(f.path);
    unmount();
    EXPECT_EQ(memdisk::stats().out_of_range, 0u);

    const auto img = image();
    expect_fsck_clean(img);
    expect_tree(img, tmp.path() / "out", expect);
}

struct ToolVolume {
    const char* name;
    const char* mkfs_args;
    std::size_t kib;
    BYTE type;
};

class ToolMadeVolumeTest : public FatTest, public ::testing::WithParamInterface<ToolVolume> {};

TEST_P(ToolMadeVolumeTest, EngineAddsFilesBesideExistingOnes) {
    const ToolVolume& v = GetParam();
    const auto img = tmp.path() / "tool.img";
    int status;
    // mkfs.fat -C creates an image file of v.kib KiB with the row's FAT options.
    std::string out = run(std::string("mkfs.fat -C ") + v.mkfs_args + " " + quote(img.string()) + " " +
                              std::to_string(v.kib),
                          &status);
    ASSERT_EQ(status, 0) << out;
    // A file the tools put there first must survive and read back through the engine.
    const Bytes existing = pattern(5000, 99);
    save(existing, tmp.path() / "Existing File.bin");
    // mcopy puts the file into the root under its long name before the engine ever opens the
    // image.
    out = run("mcopy -i " + quote(img.string()) + " " + quote((tmp.path() / "Existing File.bin").string()) +
                  " ::",
              &status);
    ASSERT_EQ(status, 0) << out;

    use(load(img));
    ASSERT_EQ(mount(), FR_OK);
    EXPECT_EQ(fs.fs_type, v.type);
    // A lower-case lookup finds the file that mtools wrote.
    EXPECT_EQ(read_back(L"0:existing file.bin"), existing);
    Tree expect{{"Existing File.bin", existing}};
    populate({L"EFI", L"EFI\\Boot", L"Папка"},
             {{L"EFI\\Boot\\BOOTX64.EFI", 70000, 0},
              {L"EFI\\Boot\\loader config.txt", 333, 0},
              {L"Папка\\Документ.txt", 4096 * 3 + 1, 1000},
              {L"a.b", 0, 0}},
             &expect);
    unmount();
    // Writes the engine's device back over the image file so the tools see its changes.
    save(disk, img);
    expect_fsck_clean(img);
    expect_tree(img, tmp.path() / "out", expect);
}

// Each row gives the mkfs.fat options, the size in KiB and the FAT type the engine must detect;
// for example, 1440 KiB with -F 12 must mount as FS_FAT12.
const ToolVolume kToolVolumes[] = {
    {"Fat16", "-F 16", 16 * 1024, FS_FAT16},
    {"Fat12", "-F 12", 1440, FS_FAT12},
    {"Fat12TwoSectorClusters", "-F 12 -s 2", 4 * 1024, FS_FAT12},
    {"Fat32", "-F 32 -s 1", 40 * 1024, FS_FAT32},
};

INSTANTIATE_TEST_SUITE_P(Tools, ToolMadeVolumeTest, ::testing::ValuesIn(kToolVolumes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FatTest, LongNamesGetShortNamesWithNumericTails) {
    // A fixed root of 512 entries lets the raw scan below walk one contiguous area.
    const MKFS_PARM p{FM_FAT | FM_SFD, 2, 0, 512, 0};
    ASSERT_EQ(format(8 * MiB, p), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    struct Case {
        std::wstring name;
        std::string shortname;
    };
    // Each pair holds a long name and the short name the engine is expected to generate for it.
    std::vector<Case> cases = {
        {L"README.TXT", "README.TXT"},
        {L"Notes.txt", "NOTES.TXT"},
        {L"lower", "LOWER"},
        {L"My Document.txt", "MYDOCU~1.TXT"},
        {L"My Documents.txt", "MYDOCU~2.TXT"},
        {L"Привет мир.txt", "______~1.TXT"},
        {L".hidden", "HIDDEN~1"},
        {L"archive.tar.gz", "ARCHIV~1.GZ"},
        {L"x+y=z.c", "X_Y_Z~1.C"},
        {L"ABC.DEFG", "ABC~1.DEF"},
        {L"trailing dots...", "TRAILI~1"},
    };
    // A longer tail shortens the name part: i = 1 gives "COLLIS~1.TXT" and i = 10 gives
    // "COLLI~10.TXT", keeping 8 characters before the dot.
    for (int i = 1; i <= 11; ++i) {
        const std::string tail = "~" + std::to_string(i);
        cases.push_back({L"Collision File " + std::to_wstring(i) + L".txt",
                         std::string("COLLISIONFILE").substr(0, 8 - tail.size()) + tail + ".TXT"});
    }
    Tree expect;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Bytes data = pattern(100 + i, unsigned(i));
        ASSERT_EQ(write_file(L"0:" + cases[i].name, data), FR_OK) << utf8(cases[i].name);
        std::wstring stored = cases[i].name;
        // Trailing dots are not stored, so "trailing dots..." is expected back as "trailing dots".
        while (stored.back() == L'.')
            stored.pop_back();
        expect[utf8(stored)] = data;
        FILINFO fi{};
        ASSERT_EQ(f_stat((L"0:" + cases[i].name).c_str(), &fi), FR_OK);
        EXPECT_EQ(utf8(fi.altname), cases[i].shortname);
        EXPECT_EQ(utf8(fi.fname), utf8(stored));
    }
    // Lookups ignore case and also take the short name.
    FILINFO fi{};
    EXPECT_EQ(f_stat(L"0:my document.TXT", &fi), FR_OK);
    EXPECT_EQ(utf8(fi.fname), "My Document.txt");
    EXPECT_EQ(f_stat(L"0:MYDOCU~2.TXT", &fi), FR_OK);
    EXPECT_EQ(utf8(fi.fname), "My Documents.txt");
    EXPECT_EQ(f_stat(L"0:ПРИВЕТ МИР.TXT", &fi), FR_OK);
    // Creating an existing name in other case opens the same file.
    FIL f{};
    // FR_EXIST shows that the lower-case name matched README.TXT.
    EXPECT_EQ(f_open(&f, L"0:readme.txt", FA_WRITE | FA_CREATE_NEW), FR_EXIST);
    // Long entries only where the short name does not say it all: count them in the fixed root.
    const std::size_t root = std::size_t(fs.dirbase) * 512;
    auto long_entries = [&](const char* sfn) {
        // Computes the checksum that each long entry carries for its short name: rotate the sum
        // right by one bit, then add the next of the 11 name bytes.
        BYTE sum = 0;
        for (int i = 0; i < 11; ++i)
            sum = BYTE(((sum & 1) << 7) + (sum >> 1) + BYTE(sfn[i]));
        std::size_t at = root;
        // Finds the short entry by its 11-byte padded name and returns -1 if the root has none.
        while (at < root + fs.n_rootdir * 32u && std::memcmp(&disk[at], sfn, 11) != 0)
            at += 32;
        if (at >= root + fs.n_rootdir * 32u)
            return -1;
        int n = 0; // the long entries right before the short one
        // A byte 11 of 0x0F marks a long entry and byte 13 holds its checksum; counting stops at
        // the first entry that is not a matching long entry.
        while (at > root && disk[at - 32 + 11] == 0x0F && disk[at - 32 + 13] == sum) {
            at -= 32;
            ++n;
        }
        return n;
    };
    // README.TXT is an upper-case 8.3 name and needs none, Notes.txt and lower need one to keep
    // their case, and the 21 characters of "Collision File 10.txt" need two.
    EXPECT_EQ(long_entries("README  TXT"), 0);
    EXPECT_EQ(long_entries("NOTES   TXT"), 1);
    EXPECT_EQ(long_entries("LOWER      "), 1);
    EXPECT_EQ(long_entries("COLLI~10TXT"), 2);
    unmount();

    const auto img = image();
    expect_fsck_clean(img);
    expect_tree(img, tmp.path() / "out", expect);
    // mtools must report the same short name for every long name.
    const auto shorts = mtools_short_names(img, "/");
    for (const auto& c : cases) {
        std::wstring stored = c.name;
        while (stored.back() == L'.')
            stored.pop_back();
        const auto it = shorts.find(utf8(stored));
        ASSERT_NE(it, shorts.end()) << utf8(stored);
        EXPECT_EQ(it->second, c.shortname) << utf8(stored);
    }
}

TEST_F(FatTest, ReplacedFileFreesItsClusters) {
    ASSERT_EQ(format(40 * MiB), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    DWORD free0 = 0, free1 = 0, free2 = 0;
    ASSERT_EQ(f_getfree(L"0:", &free0, nullptr), FR_OK);
    ASSERT_EQ(write_file(L"0:TBLCFG.DAT", pattern(1 * MiB, 1)), FR_OK);
    ASSERT_EQ(f_getfree(L"0:", &free1, nullptr), FR_OK);
    // 1 MiB taking 2048 clusters means this volume has 512-byte clusters.
    EXPECT_EQ(free0 - free1, 2048u);
    const Bytes replacement = pattern(552, 2);
    // The lower-case name replaces the existing file, and mtools still lists it as TBLCFG.DAT.
    ASSERT_EQ(write_file(L"0:tblcfg.dat", replacement), FR_OK);
    ASSERT_EQ(f_getfree(L"0:", &free2, nullptr), FR_OK);
    // 552 bytes need 2 clusters, so every cluster of the first file has come back.
    EXPECT_EQ(free0 - free2, 2u);
    unmount();
    const auto img = image();
    expect_fsck_clean(img); // also checks the FSInfo free count
    expect_tree(img, tmp.path() / "out", {{"TBLCFG.DAT", replacement}});
}

struct FragmentCase {
    const char* name;
    std::size_t bytes;
    MKFS_PARM parm;
};

class FragmentTest : public FatTest, public ::testing::WithParamInterface<FragmentCase> {};

// Free space in holes of different sizes: a large write follows the holes and the chain stays
// right, whether it grows cluster by cluster or in runs.
TEST_P(FragmentTest, LargeWriteThroughHolesReadsBack) {
    const FragmentCase& c = GetParam();
    ASSERT_EQ(format(c.bytes, c.parm), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    // Cluster size in bytes; the file sizes below are whole clusters.
    const std::size_t cluster = fs.csize * 512;
    Tree expect;
    for (int i = 0; i < 40; ++i) {
        const std::wstring name = L"0:F" + std::to_wstring(i);
        // File i takes 1 + i % 7 clusters, so sizes cycle from 1 to 7 clusters.
        ASSERT_EQ(write_file(name, pattern(cluster * std::size_t(1 + i % 7), unsigned(i))), FR_OK);
    }
    // Removing the even files leaves holes of 1, 3, 5, 7, 2, 4, 6, ... clusters between the odd
    // ones, 78 clusters in all.
    for (int i = 0; i < 40; i += 2)
        ASSERT_EQ(f_unlink((L"0:F" + std::to_wstring(i)).c_str()), FR_OK);
    for (int i = 1; i < 40; i += 2)
        expect["F" + std::to_string(i)] = pattern(cluster * std::size_t(1 + i % 7), unsigned(i));
    // 200 clusters plus 77 bytes need 201 clusters, more than the 78 held in the holes, so the
    // chain must span holes and further free space.
    const Bytes big = pattern(cluster * 200 + 77, 1000);
    // Chunks of 3 clusters plus 5 bytes make each call start and end inside a cluster.
    ASSERT_EQ(write_file(L"0:big.bin", big, UINT(cluster * 3 + 5)), FR_OK);
    expect["big.bin"] = big;
    unmount();
    const auto img = image();
    expect_fsck_clean(img);
    expect_tree(img, tmp.path() / "out", expect);
}

const FragmentCase kFragmentCases[] = {
    {"Fat12", 1 * MiB, {FM_FAT | FM_SFD, 2, 0, 128, 1024}},
    {"Fat16", 8 * MiB, {FM_FAT | FM_SFD, 2, 0, 512, 0}},
    {"Fat32", 40 * MiB, kWrapperParams},
};

INSTANTIATE_TEST_SUITE_P(Fragments, FragmentTest, ::testing::ValuesIn(kFragmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FullCase {
    const char* name;
    std::size_t bytes;
    MKFS_PARM parm;
};

class FullVolumeTest : public FatTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullVolumeTest, WriteFailsWithDeniedAndVolumeStaysConsistent) {
    const FullCase& c = GetParam();
    ASSERT_EQ(format(c.bytes, c.parm), FR_OK);
    ASSERT_EQ(mount(), FR_OK);
    ASSERT_EQ(f_mkdir(L"0:dir"), FR_OK);
    // big is as large as the whole volume, so it can never fit.
    const Bytes big = pattern(c.bytes, 7);
    FIL f{};
    ASSERT_EQ(f_open(&f, L"0:dir\\Too Big.bin", FA_WRITE | FA_CREATE_ALWAYS), FR_OK);
    UINT bw = 0;
    ASSERT_EQ(f_write(&f, big.data(), 1000, &bw), FR_OK); // a partial sector first
    std::size_t written = bw;
    // The second write runs out of space: FR_DENIED with part of the data written.
    EXPECT_EQ(f_write(&f, big.data() + written, UINT(big.size() - written), &bw), FR_DENIED);
    written += bw;
    EXPECT_GT(bw, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_EQ(f_write(&f, big.data() + written, 4096, &bw), FR_DENIED);
    EXPECT_EQ(bw, 0u) << "a full volume never reports success with nothing written";
    ASSERT_EQ(f_close(&f), FR_OK);
    // Starting at 1 shows that f_getfree really stored the 0.
    DWORD free_clusters = 1;
    ASSERT_EQ(f_getfree(L"0:", &free_clusters, nullptr), FR_OK);
    EXPECT_EQ(free_clusters, 0u);
    EXPECT_EQ(f_mkdir(L"0:another"), FR_DENIED);
    // The expected tree lists small.txt as empty: its entry is made although its data write is
    // denied.
    EXPECT_EQ(write_file(L"0:small.txt", pattern(10, 1)), FR_DENIED);
    unmount();
    const auto img = image();
    expect_fsck_clean(img);
    Tree expect{{"dir", kDirMarker},
                {"dir/Too Big.bin", Bytes(big.begin(), big.begin() + std::ptrdiff_t(written))},
                {"small.txt", {}}};
    expect_tree(img, tmp.path() / "out", expect);
}

const FullCase kFullCases[] = {
    {"Fat12", 512 * 1024, {FM_FAT | FM_SFD, 2, 0, 64, 1024}},
    {"Fat16", 8 * MiB, {FM_FAT | FM_SFD, 2, 0, 512, 0}},
    {"Fat32", 40 * MiB, kWrapperParams},
};

INSTANTIATE_TEST_SUITE_P(Full, FullVolumeTest, ::testing::ValuesIn(kFullCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace fattest
