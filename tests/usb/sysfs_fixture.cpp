/*
 * Provides a temporary folder, a file writer and a fake sys, proc and dev tree for the usb tests.
 * SysfsFixture builds the tree in its TempDir, points usb::SetRoots at it on construction and
 * clears the roots on destruction, so the code under test reads these files while a fixture lives.
 * Disks get real folders under devices plus symlinks from block. Mount and AddSwap append to
 * in-memory text that Flush rewrites into proc after each change.
 */
#include "sysfs_fixture.h"

#include "usb/system_roots.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace usbtest {

TempDir::TempDir() {
    // mkdtemp replaces the X characters in place, so pattern ends up holding the created folder;
    // on failure the test is marked failed but construction goes on.
    std::string pattern = (fs::temp_directory_path() / "corvane-usb-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
}

TempDir::~TempDir() {
    // Removal errors are swallowed so the destructor does not throw.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // Parent folders are made first, and truncation makes a repeated write replace the old
    // contents.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

namespace {
void Link(const fs::path& link, const fs::path& target) {
    fs::create_directories(link.parent_path());
    // The target is made relative to the link's folder, so the links stay valid inside the temp
    // tree and fs::canonical can resolve them.
    fs::create_directory_symlink(fs::relative(target, link.parent_path()), link);
}
} // namespace

SysfsFixture::SysfsFixture() {
    fs::create_directories(Sys() / "block");
    fs::create_directories(Sys() / "bus" / "usb" / "drivers" / "usb-storage");
    fs::create_directories(Sys() / "bus" / "usb" / "drivers" / "uas");
    fs::create_directories(dir_.path() / "dev");
    // Starts with one proc mount so mountinfo is never empty.
    mountinfo_ = "20 1 0:20 / /proc rw,relatime - proc proc rw\n";
    Flush();
    // Roots are given as sys, proc and dev in that order; the usb code reads from this tree until
    // the destructor clears them.
    usb::SetRoots({Sys().string(), (dir_.path() / "proc").string(), (dir_.path() / "dev").string()});
}

SysfsFixture::~SysfsFixture() {
    usb::SetRoots({});
}

std::string SysfsFixture::Folder(const std::string& name) {
    const fs::path folder = dir_.path() / "mnt" / name;
    fs::create_directories(folder);
    return folder.string();
}

void SysfsFixture::Flush() {
    WriteFile(dir_.path() / "proc" / "self" / "mountinfo", mountinfo_);
    WriteFile(dir_.path() / "proc" / "swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + swaps_);
}

void SysfsFixture::AddBlock(const FakeDisk& disk, const fs::path& deviceFolder,
                            const std::string& deviceLink) {
    const fs::path block = deviceFolder / "block" / disk.name;
    WriteFile(block / "dev", disk.devnum + "\n");
    // Size is written in 512-byte sectors, so 1 TiB becomes 2147483648.
    WriteFile(block / "size", std::to_string(disk.size / 512) + "\n");
    WriteFile(block / "removable", disk.removable ? "1\n" : "0\n");
    WriteFile(block / "ro", disk.readOnly ? "1\n" : "0\n");
    WriteFile(block / "hidden", "0\n");
    WriteFile(block / "diskseq", std::to_string(disk.diskSeq) + "\n");
    WriteFile(block / "queue" / "logical_block_size", "512\n");
    fs::create_directories(block / "holders");
    fs::create_directories(block / "slaves");
    // Loop and device-mapper disks pass an empty link and get no device symlink, unlike USB, ATA
    // and MMC disks.
    if (!deviceLink.empty())
        Link(block / "device", deviceLink);
    // The block entry is a symlink to the real folder, which AddPartition resolves with
    // fs::canonical.
    Link(Sys() / "block" / disk.name, block);
}

void SysfsFixture::AddUsbDisk(const FakeDisk& disk, const FakeUsb& usb, const std::string& vendor,
                              const std::string& model) {
    // Each USB or ATA disk takes the next SCSI host number, so host, target and LUN folder names
    // differ between disks.
    const int host = nextHost_++;
    const fs::path device = Sys() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / usb.port;
    WriteFile(device / "idVendor", usb.vid + "\n");
    WriteFile(device / "idProduct", usb.pid + "\n");
    WriteFile(device / "speed", usb.speed + "\n");
    const fs::path interface = device / (usb.port + ":1.0");
    // The driver link names usb-storage or uas, the two driver folders the constructor makes.
    Link(interface / "driver", Sys() / "bus" / "usb" / "drivers" / usb.driver);
    const std::string h = std::to_string(host);
    const fs::path scsi = interface / ("host" + h) / ("target" + h + ":0:0") / (h + ":0:0:0");
    WriteFile(scsi / "vendor", vendor + "\n");
    WriteFile(scsi / "model", model + "\n");
    WriteFile(scsi / "rev", "1.00\n");
    WriteFile(scsi / "type", "0\n");
    AddBlock(disk, scsi, scsi.string());
}

void SysfsFixture::AddAtaDisk(const FakeDisk& disk, const std::string& model) {
    const std::string h = std::to_string(nextHost_++);
    const fs::path scsi = Sys() / "devices" / "pci0000:00" / "0000:00:17.0" / ("ata" + h) / ("host" + h) /
                          ("target" + h + ":0:0") / (h + ":0:0:0");
    // The vendor is written space-padded to eight characters.
    WriteFile(scsi / "vendor", "ATA     \n");
    WriteFile(scsi / "model", model + "\n");
    WriteFile(scsi / "rev", "0001\n");
    WriteFile(scsi / "type", "0\n");
    AddBlock(disk, scsi, scsi.string());
}

void SysfsFixture::AddNvmeDisk(const FakeDisk& disk, const std::string& model) {
    const fs::path controller = Sys() / "devices" / "pci0000:00" / "0000:00:1d.0" / "nvme" / "nvme0";
    WriteFile(controller / "model", model + "\n");
    WriteFile(controller / "firmware_rev", "2B2QEXM7\n");
    // The namespace's block folder sits in the controller folder itself.
    FakeDisk copy = disk;
    const fs::path block = controller / copy.name;
    WriteFile(block / "dev", disk.devnum + "\n");
    WriteFile(block / "size", std::to_string(disk.size / 512) + "\n");
    WriteFile(block / "removable", "0\n");
    WriteFile(block / "ro", "0\n");
    WriteFile(block / "diskseq", std::to_string(disk.diskSeq) + "\n");
    fs::create_directories(block / "slaves");
    Link(block / "device", controller);
    Link(Sys() / "block" / disk.name, block);
}

void SysfsFixture::AddMmcDisk(const FakeDisk& disk, const std::string& type, const std::string& name) {
    const fs::path card =
        Sys() / "devices" / "pci0000:00" / "0000:00:1c.0" / "mmc_host" / "mmc0" / "mmc0:aaaa";
    WriteFile(card / "type", type + "\n");
    WriteFile(card / "name", name + "\n");
    AddBlock(disk, card, card.string());
}

void SysfsFixture::AddLoopDisk(const FakeDisk& disk, const std::string& backingFile) {
    const fs::path virt = Sys() / "devices" / "virtual";
    AddBlock(disk, virt, "");
    WriteFile(virt / "block" / disk.name / "loop" / "backing_file", backingFile + "\n");
}

void SysfsFixture::AddDmDisk(const FakeDisk& disk, const std::string& dmName,
                             const std::vector<std::string>& slaves) {
    const fs::path virt = Sys() / "devices" / "virtual";
    AddBlock(disk, virt, "");
    WriteFile(virt / "block" / disk.name / "dm" / "name", dmName + "\n");
    // Each slave is an empty folder named after the underlying block device.
    for (const std::string& slave : slaves)
        fs::create_directories(virt / "block" / disk.name / "slaves" / slave);
}

void SysfsFixture::AddPartition(const std::string& disk, const std::string& name, unsigned number,
                                const std::string& devnum, std::uint64_t startSector,
                                std::uint64_t sizeSectors) {
    // Partitions go inside the disk's resolved folder, so the disk must be added first;
    // fs::canonical throws otherwise.
    const fs::path folder = fs::canonical(Sys() / "block" / disk) / name;
    WriteFile(folder / "dev", devnum + "\n");
    WriteFile(folder / "partition", std::to_string(number) + "\n");
    WriteFile(folder / "start", std::to_string(startSector) + "\n");
    WriteFile(folder / "size", std::to_string(sizeSectors) + "\n");
    fs::create_directories(folder / "holders");
}

void SysfsFixture::Mount(const std::string& devnum, const std::string& source, const std::string& mountPoint,
                         const std::string& fsType) {
    std::string escaped;
    for (char c : mountPoint)
        escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    // Ids count up from nextMount_, and every entry names mount 1 as parent and / as root.
    mountinfo_ += std::to_string(nextMount_++) + " 1 " + devnum + " / " + escaped +
                  " rw,relatime shared:1 - " + fsType + " " + source + " rw\n";
    Flush();
}

void SysfsFixture::AddSwap(const std::string& path, const std::string& type) {
    // Size, used and priority are fixed; only the path and type vary.
    swaps_ += path + "\t\t\t\t" + type + "\t\t8388604\t\t0\t\t-2\n";
    Flush();
}

} // namespace usbtest
