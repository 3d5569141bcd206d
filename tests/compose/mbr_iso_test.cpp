/*
 * Checks the BIOS rescue image: CMbrIso and CRescueIsoBuilder copy the installed template ISO to
 * the job's output path and add TBLCFG.DAT, holding the loader block made from a BIOS
 * configuration, inside the 0xEF partition only. The fixture reads the template for each test and
 * finds that partition's byte extent. expect_bios_image uses the extent to compare every byte
 * outside the partition and to check the volume inside it with fsck and mtools. The other tests
 * cover a missing template, a template without an 0xEF entry, an output path that is the template
 * itself, a builder with no BIOS configuration, and configuration files that cannot be read.
 */
#include "compose/mbr_iso.h"
#include "compose_support.h"

#include <gtest/gtest.h>

using namespace compose_test;
namespace fs = std::filesystem;

namespace {

class BiosImageTest : public testing::Test {
protected:
    void SetUp() override {
        templ = read_bytes(install_folder() / "mbr" / "ziz-rescue.iso");
        // efi_partition gives the partition as a half-open byte range [first, second); the
        // assertion below rejects an empty or missing one.
        extent = efi_partition(templ);
        ASSERT_GT(extent.second, extent.first) << "the demo template has no 0xEF entry";
        // The demo template puts its 0xEF entry second, after the entry covering the ISO.
        ASSERT_EQ(templ[446 + 16 + 4], 0xEF);
    }

    // Writes a BIOS configuration made from seed under the test folder and loads it; bytes, when
    // given, receives the file's exact contents for comparing with TBLCFG.DAT later.
    CRescueConfig config(const std::string& name, unsigned seed, bytes_t* bytes = nullptr) {
        const bytes_t written = write_config(dir / name, ConfigKind::Bios, seed);
        if (bytes)
            *bytes = written;
        return CRescueConfig(wide(dir / name));
    }

    // The image is the template except inside the 0xEF partition, whose volume is clean and
    // holds TBLCFG.DAT with the loader block.
    void expect_bios_image(const fs::path& path, const bytes_t& configBytes) {
        const bytes_t image = read_bytes(path);
        // The sizes must match, which also shows that a longer file already at the path was not
        // left with a tail.
        ASSERT_EQ(image.size(), templ.size());
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + std::ptrdiff_t(extent.first), templ.begin()));
        EXPECT_TRUE(std::equal(image.begin() + std::ptrdiff_t(extent.second), image.end(),
                               templ.begin() + std::ptrdiff_t(extent.second)));
        const bytes_t volume(image.begin() + std::ptrdiff_t(extent.first),
                             image.begin() + std::ptrdiff_t(extent.second));
        EXPECT_EQ(fsck_problems(dir, volume), "");
        bytes_t content;
        ASSERT_TRUE(mtools_read(dir, volume, "/TBLCFG.DAT", content));
        EXPECT_TRUE(content == loader_block(configBytes));
        bytes_t loader;
        EXPECT_TRUE(mtools_read(dir, volume, "/EFI/BOOT/BOOTX64.EFI", loader)) << "the template's files stay";
    }

    TempDir dir;
    bytes_t templ;
    std::pair<std::size_t, std::size_t> extent;
};

} // namespace

TEST_F(BiosImageTest, BuilderWritesTheFirstLoaderBlockIntoTheTemplateCopy) {
    bytes_t first;
    CRescueIsoBuilder builder(BiosImage, wide(install_folder()));
    // Both configurations are accepted, yet the image must hold only the first one's loader block.
    ASSERT_TRUE(builder.AddConfig(config("a.deri", 1, &first)));
    ASSERT_TRUE(builder.AddConfig(config("b.deri", 2)));
    // An existing file, larger than the template, is replaced.
    write_bytes(dir / "rescue.iso", pattern(templ.size() + 70000, 3));
    const JobContext context(dir / "rescue.iso", idle_device(UsbDrive));
    builder.Build();
    expect_bios_image(dir / "rescue.iso", first);
}

TEST_F(BiosImageTest, EachRunStartsFromAFreshTemplate) {
    bytes_t a, b;
    const JobContext context(dir / "rescue.iso");
    // The same output path is used twice; the second image must carry only b's block, so nothing
    // of the first run survives.
    CMbrIso(config("a.deri", 4, &a)).Create();
    expect_bios_image(dir / "rescue.iso", a);
    CMbrIso(config("b.deri", 5, &b)).Create();
    expect_bios_image(dir / "rescue.iso", b);
}

TEST_F(BiosImageTest, MissingTemplateRaisesFileNotFoundAndCreatesNothing) {
    fs::create_directories(dir / "install");
    const JobContext context(dir / "rescue.iso");
    const Raised raised = raised_by([&] { CMbrIso(config("a.deri", 6), wide(dir / "install")).Create(); });
    EXPECT_EQ(raised.code, 2u);
    EXPECT_EQ(raised.function, L"CMbrIso::Create");
    EXPECT_FALSE(fs::exists(dir / "rescue.iso"));
}

TEST_F(BiosImageTest, TemplateWithoutEfiEntryFailsAndLeavesTheCopy) {
    copy_payload(dir / "install");
    bytes_t patched = templ;
    // Changes the type byte of the second partition entry (MBR table at 446, 16 bytes per entry,
    // type at offset 4), so the template no longer has an 0xEF entry.
    patched[446 + 16 + 4] = 0x0C;
    write_bytes(dir / "install" / "mbr" / "ziz-rescue.iso", patched);
    const JobContext context(dir / "rescue.iso");
    const Raised raised = raised_by([&] { CMbrIso(config("a.deri", 7), wide(dir / "install")).Create(); });
    EXPECT_EQ(raised.code, 34u);
    EXPECT_EQ(raised.function, L"resq::IsoEfiPartitionAddFile");
    // The copy is made before the partition is looked up, so the failed run leaves an exact copy
    // of the patched template.
    EXPECT_TRUE(read_bytes(dir / "rescue.iso") == patched);
}

TEST_F(BiosImageTest, ImagePathNamingTheTemplateLeavesItIntact) {
    copy_payload(dir / "install");
    const fs::path installed = dir / "install" / "mbr" / "ziz-rescue.iso";
    const JobContext context(installed);
    const Raised raised = raised_by([&] { CMbrIso(config("a.deri", 8), wide(dir / "install")).Create(); });
    EXPECT_EQ(raised.code, 32u);
    EXPECT_TRUE(read_bytes(installed) == templ);
}

TEST(BiosBuild, WithoutAcceptedConfigurationIsRefusedClearly) {
    TempDir dir;
    CRescueIsoBuilder builder(BiosImage, wide(install_folder()));
    // A BIOS builder refuses a UEFI configuration, so this builder holds none.
    write_config(dir / "uefi.deri", ConfigKind::Uefi, 9);
    EXPECT_FALSE(builder.AddConfig(CRescueConfig(wide(dir / "uefi.deri"))));
    const JobContext context(dir / "rescue.iso");
    try {
        builder.Build();
        ADD_FAILURE() << "built without a configuration";
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), CVR_E_NO_BIOS_CONFIGURATION);
        // A text of its own, not the bare code.
        EXPECT_NE(std::wstring(error.GetDescription()).find(L"BIOS"), std::wstring::npos)
            << error.GetDescription();
    }
    // The refusal comes before anything is written to the output path.
    EXPECT_FALSE(fs::exists(dir / "rescue.iso"));
}

TEST(RescueConfig, UnreadableOrMalformedFilesAreRaised) {
    TempDir dir;
    EXPECT_EQ(raised_by([&] { CRescueConfig(wide(dir / "none.deri")); }).code, 0x80070002u);
    write_bytes(dir / "bad.deri", pattern(2000, 1));
    EXPECT_EQ(raised_by([&] { CRescueConfig(wide(dir / "bad.deri")); }).code, 0xE6280004u);
}
