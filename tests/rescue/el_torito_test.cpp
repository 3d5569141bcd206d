/*
 * Tests the builders of the EFI FAT image and the El Torito ISO that carries it. make_sources
 * writes pattern files to a temp folder and pairs each with its target path. payload_of predicts
 * the size that resq::EfiFatImageSize is fed, and expect_volume_holds judges a built FAT32 volume
 * with fsck.fat and mcopy. One ISO, built in the ElToritoIso suite setup, is inspected through
 * el_torito_report and the volume descriptor helpers.
 */
#include "fat_tools.h"
#include "iso_tools.h"
#include "rescue/el_torito.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace rescue_test;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

struct Source {
    std::string name;     // file name in the temporary folder
    std::size_t size;     // bytes of pattern content
    std::wstring target;  // path in the FAT volume
    std::string fat_path; // the same for mtools ("/efi/boot/x.efi"); empty: not checked
};

// Seeds count up from 100 in source order, so every file gets different bytes and a swapped file
// would be caught.
std::vector<resq::ImageFile> make_sources(const TempDir& dir, const std::vector<Source>& sources) {
    std::vector<resq::ImageFile> files;
    unsigned seed = 100;
    for (const Source& source : sources) {
        write_bytes(dir / source.name, pattern(source.size, seed++));
        files.push_back({wide(dir / source.name), source.target});
    }
    return files;
}

// Rounds each file up to a whole KiB on its own. For example, 1490 becomes 2048, 10000 becomes
// 10240, and 0 stays 0.
std::uint64_t payload_of(const std::vector<Source>& sources) {
    std::uint64_t payload = 0;
    for (const Source& source : sources)
        payload += (source.size + KiB - 1) / KiB * KiB;
    return payload;
}

// Every checked source is in the volume with its bytes, and the volume is clean.
void expect_volume_holds(const TempDir& dir, const bytes_t& volume, const std::vector<Source>& sources) {
    EXPECT_EQ(fsck_problems(dir, volume), "");
    // Bytes 82..89 of a FAT32 boot sector hold the filesystem type text; the size check keeps that
    // read inside the buffer.
    ASSERT_GE(volume.size(), 90u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(volume.data() + 82), 8), "FAT32   ");
    for (const Source& source : sources) {
        if (source.fat_path.empty())
            continue;
        bytes_t content;
        ASSERT_TRUE(mtools_read(dir, volume, source.fat_path, content)) << source.fat_path;
        // Compared against the source file on disk, so the seed never has to be known here.
        EXPECT_TRUE(content == read_bytes(dir / source.name)) << source.fat_path;
    }
}

// The files of a small UEFI image: nested targets, an empty file, a multi-chunk file.
std::vector<Source> boot_files() {
    return {
        {"bootx64.efi", 10000, L"efi\\boot\\bootx64.efi", "/efi/boot/bootx64.efi"},
        {"empty.sig", 0, L"efi\\Kestrelworks\\fdedrv_x64.sig", "/efi/Kestrelworks/fdedrv_x64.sig"},
        {"driver.efi", 300000, L"efi\\Kestrelworks\\fdedrv_x64.efi", "/efi/Kestrelworks/fdedrv_x64.efi"},
        {"pc01.deri", 1490, L"efi\\Kestrelworks\\fde.cfg", "/efi/Kestrelworks/fde.cfg"},
        {"top.txt", 1, L"top.txt", "/top.txt"},
    };
}

} // namespace

// The payload is rounded up to whole MiB and 10 MiB is added, with 40 MiB as the floor. For
// example, 30 MiB + 1 KiB rounds to 31 MiB and becomes 41 MiB, and 5000 MiB + 1 byte rounds to
// 5001 MiB and becomes 5011 MiB.
TEST(EfiFatImageSize, PayloadRoundedToMiBPlusTenWithFortyAtLeast) {
    const struct {
        std::uint64_t payload, size;
    } cases[] = {
        {0, 40 * MiB},
        {1 * KiB, 40 * MiB},
        {30 * MiB, 40 * MiB},
        {30 * MiB + KiB, 41 * MiB},
        {31 * MiB, 41 * MiB},
        {31 * MiB + KiB, 42 * MiB},
        {1024 * MiB, 1034 * MiB},
        {5000 * MiB + 1, 5011 * MiB},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resq::EfiFatImageSize(c.payload), c.size) << c.payload;
}

TEST(CreateEfiFatImage, SizeFollowsTheFilesEachRoundedToKiB) {
    const struct {
        const char* what;
        std::vector<std::size_t> sizes;
        std::uint64_t expected;
    } cases[] = {
        {"one byte", {1}, 40 * MiB},
        {"31 MiB in KiB multiples", {16 * MiB, 15 * MiB}, 41 * MiB},
        {"31 MiB and one byte", {16 * MiB, 15 * MiB, 1}, 42 * MiB},
        // 30 MiB in all, but each file is rounded on its own: 30 MiB + 1 KiB.
        {"rounded per file", {30 * MiB - 1, 1}, 41 * MiB},
        {"fourteen empty files", std::vector<std::size_t>(14, 0), 40 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, so the sources of earlier cases do not linger.
        TempDir dir;
        std::vector<Source> sources;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            sources.push_back(
                {name, c.sizes[i], L"efi\\" + std::wstring(name.begin(), name.end()), "/efi/" + name});
        }
        std::vector<std::uint8_t> image;
        resq::CreateEfiFatImage(make_sources(dir, sources), image);
        EXPECT_EQ(image.size(), c.expected);
        expect_volume_holds(dir, image, sources);
    }
}

TEST(CreateEfiFatImage, FilesArriveWithTheirBytesAndFolders) {
    TempDir dir;
    const auto sources = boot_files();
    std::vector<std::uint8_t> image;
    resq::CreateEfiFatImage(make_sources(dir, sources), image);
    // The payload of boot_files is 10240 + 0 + 300032 + 2048 + 1024 bytes, which is far below 30
    // MiB, so the image is 40 MiB.
    EXPECT_EQ(image.size(), resq::EfiFatImageSize(payload_of(sources)));
    expect_volume_holds(dir, image, sources);
    for (const char* folder : {"/efi", "/efi/boot", "/efi/Kestrelworks"})
        EXPECT_EQ(mtools_dir(dir, image, folder).status, 0) << folder;
}

TEST(CreateEfiFatImage, RepeatedTargetKeepsTheLaterFile) {
    TempDir dir;
    const std::vector<Source> sources = {
        {"first.bin", 9000, L"efi\\boot\\bootx64.efi", ""},
        {"second.bin", 700, L"efi\\boot\\bootx64.efi", "/efi/boot/bootx64.efi"},
    };
    std::vector<std::uint8_t> image;
    resq::CreateEfiFatImage(make_sources(dir, sources), image);
    expect_volume_holds(dir, image, sources);
}

// A missing source fails while the sizes are taken: the HRESULT of the open, and nothing
// formatted or written, whichever builder runs.
TEST(EfiImageBuilders, MissingSourceFailsBeforeAnythingIsWritten) {
    TempDir dir;
    auto files = make_sources(dir, boot_files());
    // The missing file is placed among real ones, so it fails partway through the sources rather
    // than at the first.
    files.insert(files.begin() + 2, {wide(dir / "absent.efi"), L"efi\\boot\\absent.efi"});
    const fs::path out = dir / "rescue.iso";

    // The buffer is filled with 0xA5 beforehand, so any resize or write by the failing builder
    // would show.
    std::vector<std::uint8_t> image(100, 0xA5);
    const Raised fat = raised_by([&] { resq::CreateEfiFatImage(files, image); });
    EXPECT_EQ(fat.code, 0x80070002u);
    EXPECT_EQ(image, std::vector<std::uint8_t>(100, 0xA5));

    const Raised file = raised_by([&] { resq::CreateEfiFatImageFile(files, wide(out)); });
    EXPECT_EQ(file.code, 0x80070002u);
    EXPECT_FALSE(fs::exists(out));

    const Raised iso = raised_by([&] { resq::CreateElToritoIsoImage(L"CVN rescue disk", files, wide(out)); });
    EXPECT_EQ(iso.code, 0x80070002u);
    EXPECT_FALSE(fs::exists(out));
}

TEST(CreateEfiFatImageFile, ReplacesAnExistingLargerFile) {
    TempDir dir;
    const auto sources = boot_files();
    const fs::path out = dir / "rescue.img";
    // Starts at 45 MiB, so a 40 MiB result shows that the old file was truncated, not just
    // overwritten in place.
    write_bytes(out, pattern(100000, 7));
    fs::resize_file(out, 45 * MiB);
    resq::CreateEfiFatImageFile(make_sources(dir, sources), wide(out));
    const bytes_t image = read_bytes(out);
    EXPECT_EQ(image.size(), 40 * MiB);
    expect_volume_holds(dir, image, sources);
}

// One ISO made for all the checks below.
class ElToritoIso : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const fs::path out = *dir_ / "rescue.iso";
        // An existing file at the output path is replaced.
        write_bytes(out, pattern(3 * MiB + 5, 9));
        resq::CreateElToritoIsoImage(L"CVN rescue disk", make_sources(*dir_, boot_files()), wide(out));
        iso_ = new bytes_t(read_bytes(out));
        report_ = new ElToritoReport(el_torito_report(out));
    }
    static void TearDownTestSuite() {
        delete report_;
        delete iso_;
        delete dir_;
    }
    // Each test stops at once if the report tool failed on the shared ISO.
    void SetUp() override { ASSERT_EQ(report_->result.status, 0) << report_->result.output; }

    static TempDir* dir_;
    static bytes_t* iso_;
    static ElToritoReport* report_;
};

TempDir* ElToritoIso::dir_ = nullptr;
bytes_t* ElToritoIso::iso_ = nullptr;
ElToritoReport* ElToritoIso::report_ = nullptr;

TEST_F(ElToritoIso, CatalogueHoldsOneEfiEntryWithoutEmulation) {
    ASSERT_EQ(report_->entries.size(), 1u) << report_->result.output;
    const ElToritoEntry& entry = report_->entries[0];
    EXPECT_EQ(entry.platform, "UEFI");
    EXPECT_EQ(entry.emulation, "none");
    // The 16-bit sector count cannot cover 40 MiB: 0 lets firmware read to the volume's end.
    EXPECT_EQ(entry.load_size, 0u);
}

TEST_F(ElToritoIso, VolumeNameInPrimaryAndJolietDescriptors) {
    EXPECT_EQ(report_->volume_id, "CVN rescue disk");
    EXPECT_EQ(primary_volume_id(*iso_), "CVN rescue disk");
    // The Joliet descriptor stores the name in UTF-16, hence the u"" literal.
    EXPECT_EQ(joliet_volume_id(*iso_), u"CVN rescue disk");
}

TEST_F(ElToritoIso, DirectoryTreesAreEmpty) {
    // Both the ISO 9660 and the Joliet trees are listed. The header check proves that a listing
    // was produced, so an empty name list really means an empty tree.
    for (const bool joliet : {false, true}) {
        CommandResult listing;
        const auto names = iso_tree_names(*dir_ / "rescue.iso", joliet, &listing);
        ASSERT_EQ(listing.status, 0) << listing.output;
        ASSERT_NE(listing.output.find("Directory listing of /"), std::string::npos) << listing.output;
        EXPECT_TRUE(names.empty()) << (joliet ? "Joliet: " : "ISO 9660: ") << listing.output;
    }
}

TEST_F(ElToritoIso, BootImageIsTheFatImageAndEndsTheVolume) {
    ASSERT_EQ(report_->entries.size(), 1u);
    const ElToritoEntry& entry = report_->entries[0];
    const std::uint64_t size = resq::EfiFatImageSize(payload_of(boot_files()));
    // The catalogue counts 2048-byte blocks, so 40 MiB is 20480 blocks.
    EXPECT_EQ(entry.blocks * 2048, size);
    EXPECT_EQ(iso_->size(), volume_blocks(*iso_) * 2048);
    // The boot image starts at its LBA and runs to the very end of the ISO, so the bytes from
    // there to the end are exactly the FAT volume.
    ASSERT_EQ(entry.lba * 2048 + size, iso_->size());
    const bytes_t fat(iso_->begin() + std::ptrdiff_t(entry.lba * 2048), iso_->end());
    expect_volume_holds(*dir_, fat, boot_files());
}

TEST(CreateElToritoIsoImage, RefusedVolumeNameIsRaisedAndWritesNothing) {
    TempDir dir;
    const fs::path out = dir / "rescue.iso";
    const Raised raised = raised_by([&] {
        // A 17-character name is refused, while the 15-character name used above is accepted.
        resq::CreateElToritoIsoImage(L"seventeen chars!!", make_sources(dir, boot_files()), wide(out));
    });
    EXPECT_EQ(raised.code, 0x80070057u);
    EXPECT_EQ(raised.function, L"resq::CreateElToritoIsoImage");
    EXPECT_FALSE(fs::exists(out));
}
