/*
 * Drives the USB discovery code against a fake machine built by SysfsFixture, with the trace
 * captured. Each table case builds one machine and runs GetDevices. It then expects either exactly
 * one offered drive under a given display name or none, and in every case a trace line that
 * explains the decision. Further tests check the sorting and identities from
 * resq::RemovableDevices, and that an index goes stale when a disk's sequence number changes.
 * Others check that bad indices are refused and that a missing /sys/block makes the scan fail and
 * empties the map.
 */
#include "sysfs_fixture.h"
#include "trace_capture.h"

#include "platform/text.h"
#include "usb/discovery.h"
#include "usb/drive.h"
#include "usb/drive_map.h"
#include "usb/removable.h"
#include "usb/system_disk.h"

#include <functional>
#include <gtest/gtest.h>

using namespace usbtest;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

// Disks are not removable unless stated, matching the cases that pass false explicitly.
FakeDisk Disk(const std::string& name, const std::string& devnum, std::uint64_t size, bool removable = true) {
    static std::uint64_t seq = 5000;
    // The static counter gives every disk built in this program its own number, starting at 5001.
    // No two fake disks share one, even across cases.
    return FakeDisk{name, devnum, size, ++seq, removable, false};
}

// Each stick gets the usb-storage driver on port "1-2" unless another port is given. Speed "480"
// goes with the "USB 2.0" trace lines below.
FakeUsb Stick(const std::string& vid, const std::string& pid, const std::string& port = "1-2") {
    return FakeUsb{"usb-storage", port, vid, pid, "480"};
}

struct DiscoveryCase {
    const char* name;
    // Builds the machine; returns the display name the drive must be offered under, or "" when
    // it must be eliminated.
    std::function<std::string(SysfsFixture&)> setup;
    // The line is looked up as a substring of the whole trace text.
    const char* traced; // a trace line the classification must write
};

const DiscoveryCase discovery_cases[] = {
    {"UsbStickIsOffered",
     [](SysfsFixture& f) {
         f.AddUsbDisk(Disk("sdb", "8:16", 16000000000ull), Stick("0781", "5567"), "SanDisk", "Cruzer Blade");
         // 16000000000 / 2^30 = 14.90, shown as "14.9 GB". With no mounted partition, the name is
         // NO_LABEL followed by the kernel name.
         return std::string("NO_LABEL (sdb) [14.9 GB]");
     },
     "Found USB 2.0 device 'SanDisk Cruzer Blade' (0781:5567)"},
    {"UasDiskIsOfferedAsUas",
     [](SysfsFixture& f) {
         f.AddUsbDisk(Disk("sdc", "8:32", 1000204886016ull, false), {"uas", "2-1", "0781", "55AE", "5000"},
                      "SanDisk", "Extreme 55AE");
         // 1000204886016 / 2^30 = 931.51, shown as "931.5 GB". The disk is offered even though it
         // is not flagged removable.
         return std::string("NO_LABEL (sdc) [931.5 GB]");
     },
     "Found UAS (USB 3.0) device 'SanDisk Extreme 55AE' (0781:55AE)"},
    {"UsbHardDiskIsEliminatedByScore",
     [](SysfsFixture& f) {
         // The same uas driver and speed as the offered case above, but a different bridge and
         // model. The expected trace puts this disk's score at 30, above the limit of 0.
         f.AddUsbDisk(Disk("sdc", "8:32", 2000398934016ull, false), {"uas", "2-1", "152D", "0578", "5000"},
                      "WDC", "WD20EZRZ-00Z5HB0");
         return std::string();
     },
     "Device eliminated because it was detected as a Hard Drive (score 30 > 0)"},
    {"SdCardReaderIsOffered",
     [](SysfsFixture& f) {
         f.AddMmcDisk(Disk("mmcblk0", "179:0", 31914983424ull, false), "SD", "SD32G");
         return std::string("NO_LABEL (mmcblk0) [29.7 GB]");
     },
     "Found card reader device 'SD SD32G'"},
    {"SolderedEmmcIsDropped",
     [](SysfsFixture& f) {
         f.AddMmcDisk(Disk("mmcblk0", "179:0", 31914983424ull, false), "MMC", "DG4032");
         // The disk is still traced as a card reader, yet it must not be offered.
         return std::string();
     },
     "Found card reader device 'MMC DG4032'"},
    {"SataDiskIsEliminated",
     [](SysfsFixture& f) {
         f.AddAtaDisk(Disk("sda", "8:0", 500107862016ull, false), "ST500DM002-1BD142");
         return std::string();
     },
     "Found non-USB removable device 'ST500DM002-1BD142' => Eliminated"},
    {"NvmeSystemDiskIsEliminated",
     [](SysfsFixture& f) {
         f.AddNvmeDisk(Disk("nvme0n1", "259:0", 512110190592ull, false), "Samsung SSD 970 EVO Plus 512GB");
         f.AddPartition("nvme0n1", "nvme0n1p1", 1, "259:1", 2048, 1048576);
         f.AddPartition("nvme0n1", "nvme0n1p2", 2, "259:2", 1050624, 999000000);
         f.Mount("259:2", "/dev/nvme0n1p2", "/", "ext4");
         f.Mount("259:1", "/dev/nvme0n1p1", "/boot/efi");
         return std::string();
     },
     "Found non-USB removable device 'Samsung SSD 970 EVO Plus 512GB' => Eliminated"},
    {"WritableLoopIsAVirtualDisk",
     [](SysfsFixture& f) {
         f.AddLoopDisk(Disk("loop0", "7:0", 256 * MiB, false), "/var/tmp/stick.img");
         // 256 MiB shows as "256 MB" with no decimal, as do 4 GiB and 8 MiB below.
         return std::string("NO_LABEL (loop0) [256 MB]");
     },
     "Found VHD device 'Linux Virtual Loop'"},
    {"ReadOnlyLoopIsEliminated",
     [](SysfsFixture& f) {
         FakeDisk disk = Disk("loop1", "7:1", 256 * MiB, false);
         // Only the read-only flag differs from the writable loop case, and it turns an offered
         // virtual disk into an eliminated one.
         disk.readOnly = true;
         f.AddLoopDisk(disk, "/var/tmp/stick.img");
         return std::string();
     },
     "Found non-USB removable device 'Linux Read-Only Loop' => Eliminated"},
    {"StickUnder8MiBIsEliminated",
     [](SysfsFixture& f) {
         // 512 bytes under the 8 MiB boundary is eliminated, while exactly 8 MiB in the next case
         // is offered.
         f.AddUsbDisk(Disk("sdd", "8:48", 8 * MiB - 512), Stick("090C", "1000"), "Generic", "Flash Disk");
         return std::string();
     },
     "Device eliminated because it is smaller than 8 MB"},
    {"StickOfExactly8MiBIsOffered",
     [](SysfsFixture& f) {
         f.AddUsbDisk(Disk("sdd", "8:48", 8 * MiB), Stick("0011", "0001"), "Generic", "Flash Disk");
         return std::string("NO_LABEL (sdd) [8 MB]");
     },
     "  Score: -25"},
    {"TwoMountedPartitionsShowAsMultipleVolumes",
     [](SysfsFixture& f) {
         f.AddUsbDisk(Disk("sde", "8:64", 16000000000ull), Stick("0781", "5567"), "SanDisk", "Cruzer Blade");
         f.AddPartition("sde", "sde1", 1, "8:65", 2048, 1000000);
         f.AddPartition("sde", "sde2", 2, "8:66", 1002048, 2000000);
         const std::string a = f.Folder("stick a"), b = f.Folder("stick-b");
         // The mounts are made in the reverse order of the partitions, yet the expected name lists
         // sde1's folder first. The folder name "stick a" also puts a blank inside the name.
         f.Mount("8:66", "/dev/sde2", b);
         f.Mount("8:65", "/dev/sde1", a);
         return "Multiple Volumes (" + a + ") (" + b + ") [14.9 GB]";
     },
     "Found USB 2.0 device"},
    {"AutorunLabelNamesAMountedStick",
     [](SysfsFixture& f) {
         f.AddUsbDisk(Disk("sde", "8:64", 4 * GiB), Stick("0781", "5567"), "SanDisk", "Cruzer Blade");
         f.AddPartition("sde", "sde1", 1, "8:65", 2048, 1000000);
         const std::string a = f.Folder("usb");
         // The file name is upper-case and the value is quoted with blanks around '='; the
         // expected display name uses the bare label.
         WriteFile(a + "/AUTORUN.INF", "[autorun]\r\nlabel = \"Rescue Stick\"\r\n");
         f.Mount("8:65", "/dev/sde1", a);
         return "Rescue Stick (" + a + ") [4 GB]";
     },
     "Using autorun.inf label for drive"},
    {"StickHoldingTheRootFileSystemIsEliminated",
     [](SysfsFixture& f) {
         f.AddUsbDisk(Disk("sdb", "8:16", 16000000000ull), Stick("0781", "5567"), "SanDisk", "Cruzer Blade");
         f.AddPartition("sdb", "sdb1", 1, "8:17", 2048, 1000000);
         f.Mount("8:17", "/dev/sdb1", "/", "ext4");
         return std::string();
     },
     "Removing sdb from the list: This is the system disk!"},
    {"StickUnderAnEncryptedRootIsEliminated",
     [](SysfsFixture& f) {
         f.AddUsbDisk(Disk("sdb", "8:16", 16000000000ull), Stick("0781", "5567"), "SanDisk", "Cruzer Blade");
         f.AddPartition("sdb", "sdb2", 2, "8:18", 2048, 1000000);
         f.AddDmDisk(Disk("dm-0", "254:0", 500 * MiB, false), "root", {"sdb2"});
         // The root mount's device number matches no disk added here, and its source is the mapper
         // name. Linking it to sdb must therefore go through dm-0, which lists sdb2.
         f.Mount("0:31", "/dev/mapper/root", "/", "btrfs");
         return std::string();
     },
     "Removing sdb from the list: This is the system disk!"},
    {"StickHoldingActiveSwapIsEliminated",
     [](SysfsFixture& f) {
         f.AddUsbDisk(Disk("sdb", "8:16", 16000000000ull), Stick("0781", "5567"), "SanDisk", "Cruzer Blade");
         f.AddPartition("sdb", "sdb3", 3, "8:19", 2048, 1000000);
         // No partition is mounted; active swap alone must mark the disk as a system disk.
         f.AddSwap("/dev/sdb3");
         return std::string();
     },
     "Removing sdb from the list: This is the system disk!"},
};

class DiscoveryTable : public ::testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryTable, OffersOrEliminatesTheDrive) {
    SysfsFixture machine;
    TraceCapture trace;
    // The machine and the trace capture are set up before the case runs, so its setup and the scan
    // are both traced.
    const std::string expected = GetParam().setup(machine);

    DeviceMap map;
    ASSERT_TRUE(GetDevices(map));
    if (expected.empty()) {
        // gtest streams the message only when the check fails, so begin() is dereferenced only
        // when the map is not empty.
        EXPECT_TRUE(map.empty()) << map.begin()->first;
    } else {
        ASSERT_EQ(map.size(), 1u);
        EXPECT_EQ(map.begin()->first, expected);
        // The map holds drive indices offset by DRIVE_INDEX_MIN. The usb functions take the
        // zero-based number left after subtracting it.
        const auto identity =
            usb::DriveIdentity(static_cast<unsigned>(map.begin()->second - DRIVE_INDEX_MIN));
        ASSERT_TRUE(identity);
        EXPECT_TRUE(usb::IsOffered(static_cast<unsigned>(map.begin()->second - DRIVE_INDEX_MIN)));
    }
    EXPECT_NE(trace.Text().find(GetParam().traced), std::string::npos) << trace.Text();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DiscoveryTable, ::testing::ValuesIn(discovery_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Discovery, ListsOfferedDrivesSortedByNameWithTheirIdentity) {
    SysfsFixture machine;
    machine.AddNvmeDisk(Disk("nvme0n1", "259:0", 512110190592ull, false), "Samsung SSD 970 EVO Plus 512GB");
    machine.AddPartition("nvme0n1", "nvme0n1p2", 2, "259:2", 1050624, 999000000);
    machine.Mount("259:2", "/dev/nvme0n1p2", "/", "ext4");
    machine.AddUsbDisk(Disk("sdc", "8:32", 16000000000ull), Stick("0781", "5567", "1-3"), "SanDisk",
                       "Cruzer");
    machine.AddPartition("sdc", "sdc1", 1, "8:33", 2048, 1000000);
    machine.AddPartition("sdc", "sdc2", 2, "8:34", 1002048, 1000000);
    const std::string a = machine.Folder("a"), b = machine.Folder("b");
    machine.Mount("8:33", "/dev/sdc1", a);
    machine.Mount("8:34", "/dev/sdc2", b);
    machine.AddLoopDisk(Disk("loop3", "7:3", 256 * MiB, false), "/var/tmp/x.img");

    // The NVMe disk holds "/" and is left out; the two-partition stick and the loop disk are the
    // two drives expected.
    const std::vector<RemovableDevice> devices = resq::RemovableDevices();
    ASSERT_EQ(devices.size(), 2u);
    // In the byte-wise order of the display names "Multiple Volumes" comes before "NO_LABEL";
    // the prefix is dropped only from the name offered.
    EXPECT_EQ(devices[0].name, platform::from_utf8("(" + a + ") (" + b + ") [14.9 GB]"));
    EXPECT_EQ(devices[1].name, L"NO_LABEL (loop3) [256 MB]");
    EXPECT_EQ(devices[0].identity.name, "sdc");
    EXPECT_EQ(devices[0].identity.devnum, "8:32");
    EXPECT_EQ(devices[1].identity.name, "loop3");
    // Two offered drives must never share a drive number.
    EXPECT_NE(devices[0].driveNumber, devices[1].driveNumber);
    // The eliminated root disk is still recorded among the system disks.
    EXPECT_EQ(usb::SystemDisks().count("nvme0n1"), 1u);
}

TEST(Discovery, ADiskReplacedUnderTheSameNameIsNoLongerTheListedDrive) {
    SysfsFixture machine;
    machine.AddUsbDisk(Disk("sdb", "8:16", 16000000000ull), Stick("0781", "5567"), "SanDisk", "Cruzer Blade");
    DeviceMap map;
    ASSERT_TRUE(GetDevices(map));
    ASSERT_EQ(map.size(), 1u);
    const int index = map.begin()->second;
    // The fresh index answers with the full size while the disk sequence number is unchanged.
    EXPECT_EQ(GetDriveSize(index), 16000000000ull);

    // Unplugged and another stick plugged in: same name, new disk sequence number.
    WriteFile(machine.Root() / "sys" / "block" / "sdb" / "diskseq", "999999\n");
    // With a new sequence number under the same name, the old index must give size 0, no media and
    // no physical name.
    EXPECT_EQ(GetDriveSize(index), 0u);
    EXPECT_FALSE(IsMediaPresent(index));
    EXPECT_FALSE(GetPhysicalName(index));

    ASSERT_TRUE(GetDevices(map));
    ASSERT_EQ(map.size(), 1u);
    // A rescan lists the drive again, but under a new index.
    EXPECT_NE(map.begin()->second, index);
}

TEST(Discovery, BadIndicesAreRefused) {
    SysfsFixture machine;
    // The test expects each of these three indices to be refused, including -1.
    for (int index : {0x7F, 0xC1, -1})
        EXPECT_FALSE(GetPhysicalName(index)) << index;
    EXPECT_EQ(GetDriveSize(0x7F), 0u);
}

TEST(Discovery, MissingSysfsMakesTheScanFail) {
    SysfsFixture machine;
    std::filesystem::remove_all(machine.Root() / "sys" / "block");
    // The stale entry shows that a failed scan still empties the map.
    DeviceMap map{{"stale", 0x80}};
    EXPECT_FALSE(GetDevices(map));
    EXPECT_TRUE(map.empty());
}

} // namespace
