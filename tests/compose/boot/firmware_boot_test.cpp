// The rescue images really boot: each is started in QEMU with OVMF firmware (TCG, no
// acceleration needed) and the demo loader of the payload reports, on the serial console, the
// configuration it finds on the volume it was started from, then powers the machine off.
#include "compose/mbr_iso.h"
#include "compose_support.h"

#include <gtest/gtest.h>
#include <regex>

using namespace compose_test;
namespace fs = std::filesystem;

namespace {

const fs::path ovmf_code = "/usr/share/OVMF/OVMF_CODE.fd";
const fs::path ovmf_vars = "/usr/share/OVMF/OVMF_VARS.fd";
constexpr int boot_timeout_seconds = 120;

enum class Medium { Cd, Disk };

struct Boot {
    CommandResult qemu;
    std::string console; // the serial console without carriage returns and escape sequences
    bool timed_out = false;
};

Boot boot(const TempDir& dir, const fs::path& image, Medium medium) {
    fs::copy_file(ovmf_vars, dir / "vars.fd", fs::copy_options::overwrite_existing);
    const std::string drive =
        medium == Medium::Cd
            ? "-drive file='" + image.string() + "',format=raw,if=ide,media=cdrom,readonly=on"
            : "-drive file='" + image.string() + "',format=raw,if=virtio,snapshot=on";
    const std::string command =
        "timeout --kill-after=5 " + std::to_string(boot_timeout_seconds) +
        " qemu-system-x86_64 -machine q35 -accel tcg -m 256 -nodefaults -nographic -no-reboot"
        " -serial file:'" +
        (dir / "serial.txt").string() + "' -drive if=pflash,format=raw,readonly=on,file='" +
        ovmf_code.string() + "' -drive if=pflash,format=raw,file='" + (dir / "vars.fd").string() + "' " +
        drive;
    Boot result;
    result.qemu = run(command);
    result.timed_out = result.qemu.status == 124 || result.qemu.status == 137;
    const bytes_t serial = read_bytes(dir / "serial.txt");
    const std::string raw(serial.begin(), serial.end());
    result.console = std::regex_replace(raw, std::regex("\x1b\\[[0-9;=?]*[A-Za-z]|\r"), "");
    return result;
}

void expect_loader_report(const Boot& result, const std::vector<std::string>& lines) {
    EXPECT_FALSE(result.timed_out) << "the demo loader did not power the machine off\n" << result.console;
    EXPECT_EQ(result.qemu.status, 0) << result.qemu.output;
    EXPECT_NE(result.console.find("Corvane demo rescue loader started\n"), std::string::npos)
        << result.console;
    for (const std::string& line : lines)
        EXPECT_NE(result.console.find("Corvane demo rescue loader: " + line + "\n"), std::string::npos)
            << line << "\n"
            << result.console;
}

class FirmwareBoot : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ovmf_code) && fs::exists(ovmf_vars)) << "OVMF is missing (package ovmf)";
        ASSERT_EQ(run("qemu-system-x86_64 --version").status, 0) << "package qemu-system-x86 is missing";
    }

    // The demo's sample configuration of that kind, accepted by a fresh builder.
    std::string sample(CRescueIsoBuilder& builder, const char* name) {
        const fs::path path = install / "samples" / name;
        EXPECT_TRUE(builder.AddConfig(CRescueConfig(wide(path))));
        return std::to_string(fs::file_size(path));
    }

    TempDir dir;
    const fs::path install = private_install(dir);
};

} // namespace

TEST_F(FirmwareBoot, UefiIsoStartsFromCdAndFindsTheConfiguration) {
    CRescueIsoBuilder builder(UefiImage, wide(install));
    const std::string size = sample(builder, "uefi.deri");
    const JobContext context(dir / "rescue.iso");
    builder.Build();
    expect_loader_report(boot(dir, dir / "rescue.iso", Medium::Cd),
                         {"\\efi\\Kestrelworks\\fde.cfg has " + size + " bytes"});
}

TEST_F(FirmwareBoot, UsbVolumeStartsFromDiskAndFindsTheConfiguration) {
    CRescueIsoBuilder builder(UefiImage, wide(install));
    const std::string size = sample(builder, "uefi.deri");
    const JobContext context(dir / "rescue.img", idle_device(UsbDrive));
    builder.Build();
    expect_loader_report(boot(dir, dir / "rescue.img", Medium::Disk),
                         {"\\efi\\Kestrelworks\\fde.cfg has " + size + " bytes"});
}

// The El Torito sector count cannot describe an image of 32 MiB or more; firmware must still
// reach the loader and the configuration when they lie beyond that mark.
TEST_F(FirmwareBoot, UefiIsoReachesFilesBeyond32MiB) {
    // The first row is stored first: 34 MiB of it push every later file past 32 MiB.
    fs::resize_file(dir / "install" / "efi" / "boot" / "bootia32.efi", 34 * MiB);
    CRescueIsoBuilder builder(UefiImage, wide(install));
    const std::string size = sample(builder, "uefi.deri");
    const JobContext context(dir / "rescue.iso");
    builder.Build();
    expect_loader_report(boot(dir, dir / "rescue.iso", Medium::Cd),
                         {"\\efi\\Kestrelworks\\fde.cfg has " + size + " bytes"});
}

// The demo BIOS template also starts on UEFI firmware through its 0xEF partition, where the
// loader configuration was added.
TEST_F(FirmwareBoot, BiosImageCarriesTheLoaderConfiguration) {
    CRescueIsoBuilder builder(BiosImage, wide(install));
    sample(builder, "bios.deri");
    const JobContext context(dir / "rescue.iso");
    builder.Build();
    expect_loader_report(boot(dir, dir / "rescue.iso", Medium::Disk),
                         {"\\efi\\Kestrelworks\\fde.cfg is missing", "\\TBLCFG.DAT has 552 bytes"});
}
