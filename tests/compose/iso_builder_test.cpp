/*
 * Tests the rescue image builder: the file list built from an install folder and an optional
 * configuration, and which configuration kinds each image kind accepts. It checks that
 * GetIsoBuilder hands out one shared builder per kind, even under concurrent first use. It also
 * checks that UEFI builds produce an ISO or a bare FAT volume for each target, or raise and leave
 * no image. Each build runs inside a JobContext that points the global job at a temporary image
 * path and, where given, an idle device that fails the test if written.
 */
#include "compose/mbr_iso.h"
#include "compose/rescue_file_table.h"
#include "compose_support.h"
#include "platform/text.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace compose_test;
namespace fs = std::filesystem;

TEST(RescueImageFiles, RowsJoinedToTheFolderThenTheConfiguration) {
    TempDir dir;
    write_config(dir / "pc01.deri", ConfigKind::Uefi, 1);
    const CRescueConfig config(wide(dir / "pc01.deri"));
    // Both folder spellings must give the same sources, so a trailing slash is not doubled.
    for (const std::wstring folder : {L"/opt/Rescue", L"/opt/Rescue/"}) {
        SCOPED_TRACE(platform::to_utf8(folder));
        const auto files = RescueImageFiles(folder, &config);
        ASSERT_EQ(files.size(), RescueFileTable.size() + 1);
        EXPECT_EQ(files[1].source, L"/opt/Rescue/efi/boot/bootx64.efi");
        EXPECT_EQ(files[1].target, L"efi\\boot\\bootx64.efi");
        for (std::size_t row = 0; row < RescueFileTable.size(); ++row)
            EXPECT_EQ(files[row].target, RescueFileTable[row]);
        EXPECT_EQ(files.back().source, wide(dir / "pc01.deri"));
        EXPECT_EQ(files.back().target, L"efi\\Kestrelworks\\fde.cfg");
    }
    // Without a configuration, the list is exactly the table.
    EXPECT_EQ(RescueImageFiles(L"/opt/Rescue", nullptr).size(), RescueFileTable.size());
}

TEST(AddConfig, EachKindAcceptsOnlyItsConfigurations) {
    TempDir dir;
    const struct {
        ConfigKind config;
        bool bios, uefi, none;
    } cases[] = {
        {ConfigKind::Bios, true, false, false},
        {ConfigKind::Uefi, false, true, false},
        {ConfigKind::ExtraWithoutLoader, false, false, false},
        {ConfigKind::LoaderWithoutExtra, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.config));
        write_config(dir / "x.deri", c.config, 2);
        const CRescueConfig config(wide(dir / "x.deri"));
        // Each configuration is offered to a fresh builder of every kind.
        const std::pair<RescueImageKind, bool> kinds[] = {
            {BiosImage, c.bios}, {UefiImage, c.uefi}, {UefiImageNoConfig, c.none}};
        for (const auto& [kind, accepted] : kinds) {
            CRescueIsoBuilder builder(kind, wide(install_folder()));
            EXPECT_EQ(builder.AddConfig(config), accepted) << "kind " << kind;
            // A refused configuration is not stored either.
            EXPECT_EQ(builder.GetConfigs().size(), accepted ? 1u : 0u);
        }
    }
}

TEST(AddConfig, SameFileOnceAndTheFirstIsBuilt) {
    TempDir dir;
    const bytes_t a = write_config(dir / "a.deri", ConfigKind::Uefi, 3);
    write_config(dir / "b.deri", ConfigKind::Uefi, 4);
    CRescueIsoBuilder builder(UefiImage, wide(private_install(dir)));
    EXPECT_TRUE(builder.AddConfig(CRescueConfig(wide(dir / "a.deri"))));
    // A second configuration of the same file is refused.
    EXPECT_FALSE(builder.AddConfig(CRescueConfig(wide(dir / "a.deri"))));
    EXPECT_TRUE(builder.AddConfig(CRescueConfig(wide(dir / "b.deri"))));
    ASSERT_EQ(builder.GetConfigs().size(), 2u);
    EXPECT_EQ(builder.GetConfigs()[0].fileName, L"a.deri");
    EXPECT_EQ(builder.GetConfigs()[1].fileName, L"b.deri");

    // A UsbDrive target makes a bare FAT volume in the image file. Its fde.cfg must hold a's
    // bytes, the first configuration.
    const JobContext context(dir / "rescue.img", idle_device(UsbDrive));
    builder.Build();
    expect_uefi_volume(dir, read_bytes(dir / "rescue.img"), &a);
}

TEST(GetIsoBuilder, OneBuilderPerKindFromTheProgramFolder) {
    // Values outside the three kinds give no builder.
    EXPECT_FALSE(GetIsoBuilder(static_cast<RescueImageKind>(3)));
    EXPECT_FALSE(GetIsoBuilder(static_cast<RescueImageKind>(-1)));
    for (const RescueImageKind kind : {BiosImage, UefiImage, UefiImageNoConfig}) {
        const auto builder = std::dynamic_pointer_cast<CRescueIsoBuilder>(GetIsoBuilder(kind));
        ASSERT_TRUE(builder);
        EXPECT_EQ(builder->GetKind(), kind);
        EXPECT_EQ(builder->GetInstallFolder(), GetCurrentFolder());
        // Repeated calls return the same object.
        EXPECT_EQ(GetIsoBuilder(kind), builder);
    }
    EXPECT_NE(GetIsoBuilder(UefiImage), GetIsoBuilder(UefiImageNoConfig));
}

TEST(GetIsoBuilder, FirstUseFromManyThreadsMakesOneBuilder) {
    std::vector<std::shared_ptr<CIsoBuilder>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = GetIsoBuilder(UefiImageNoConfig); });
    for (auto& thread : threads)
        thread.join();
    // One distinct pointer among eight racing threads means a single builder was made. Checking
    // that seen[0] is set rules out all of them being null.
    EXPECT_EQ(std::set<std::shared_ptr<CIsoBuilder>>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_TRUE(seen[0]);
}

TEST(GetCurrentFolder, IsTheCanonicalFolderOfTheProgram) {
    EXPECT_EQ(install_folder(), fs::canonical("/proc/self/exe").parent_path());
    // The folder has no trailing slash.
    EXPECT_NE(GetCurrentFolder().back(), L'/');
}

// Every UEFI kind and target form, judged by the real tools.
struct UefiCase {
    const char* name;
    RescueImageKind kind;
    int device; // -1: none (ISO file target), else a RecordingDeviceType
    // True when the result is judged as an ISO, false when it is judged as a bare FAT volume.
    bool iso;
};

class UefiBuild : public testing::TestWithParam<UefiCase> {};

TEST_P(UefiBuild, MakesTheImageOfItsTarget) {
    const UefiCase& c = GetParam();
    TempDir dir;
    const bytes_t config = write_config(dir / "pc01.deri", ConfigKind::Uefi, 5);
    CRescueIsoBuilder builder(c.kind, wide(private_install(dir)));
    // Only UefiImage accepts a Uefi configuration; UefiImageNoConfig refuses it.
    EXPECT_EQ(builder.AddConfig(CRescueConfig(wide(dir / "pc01.deri"))), c.kind == UefiImage);
    // An old image of another size is replaced.
    write_bytes(dir / "rescue.iso", pattern(123457, 6));
    const JobContext context(
        dir / "rescue.iso", c.device < 0 ? nullptr : idle_device(static_cast<RecordingDeviceType>(c.device)));
    builder.Build();
    // fde.cfg is expected only when the configuration was accepted.
    const bytes_t* expected = c.kind == UefiImage ? &config : nullptr;
    if (c.iso)
        expect_uefi_iso(dir, dir / "rescue.iso", expected);
    else
        expect_uefi_volume(dir, read_bytes(dir / "rescue.iso"), expected);
}

// No device and an optical recorder both give an ISO; a USB drive gives a bare volume.
INSTANTIATE_TEST_SUITE_P(KindsAndTargets, UefiBuild,
                         testing::Values(UefiCase{"ConfigIsoFile", UefiImage, -1, true},
                                         UefiCase{"ConfigOptical", UefiImage, OpticalRecorder, true},
                                         UefiCase{"ConfigUsb", UefiImage, UsbDrive, false},
                                         UefiCase{"NoConfigIsoFile", UefiImageNoConfig, -1, true},
                                         UefiCase{"NoConfigUsb", UefiImageNoConfig, UsbDrive, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the ISO file target (-1) and a USB drive. In both cases the failing build must also
// delete the old 5000-byte image.
TEST(UefiBuildFailure, MissingInstalledFileLeavesNoImage) {
    for (const int device : {-1, int(UsbDrive)}) {
        SCOPED_TRACE(device);
        TempDir dir;
        copy_payload(dir / "install");
        fs::remove(dir / "install" / "efi" / "Kestrelworks" / "fdegui_x86.efi");
        write_bytes(dir / "rescue.iso", pattern(5000, 7));
        CRescueIsoBuilder builder(UefiImageNoConfig, wide(dir / "install"));
        const JobContext context(
            dir / "rescue.iso", device < 0 ? nullptr : idle_device(static_cast<RecordingDeviceType>(device)));
        const Raised raised = raised_by([&] { builder.Build(); });
        // The raised code is the same one expected when the image path cannot be written.
        EXPECT_EQ(raised.code, 0x80070002u);
        EXPECT_FALSE(fs::exists(dir / "rescue.iso"));
    }
}

TEST(UefiBuildFailure, UnwritableImagePathIsRaised) {
    TempDir dir;
    CRescueIsoBuilder builder(UefiImageNoConfig, wide(private_install(dir)));
    // The image's parent folder does not exist, so saving fails and the raised error names the
    // save function.
    const JobContext context(dir / "missing-folder" / "rescue.iso");
    const Raised raised = raised_by([&] { builder.Build(); });
    EXPECT_EQ(raised.code, 0x80070002u);
    EXPECT_EQ(raised.function, L"resq::save_stream");
}
