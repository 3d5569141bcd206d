/*
 * Tests the mountinfo and swaps parsers on literal proc text, the longest-prefix lookup
 * MountHolding, and SystemDisks on a fake tree from SysfsFixture, checking which disks count as
 * system disks and the reason recorded for each.
 */
#include "sysfs_fixture.h"

#include "usb/mount_table.h"
#include "usb/system_disk.h"

#include <gtest/gtest.h>

using namespace usbtest;

namespace {

TEST(MountInfo, ParsesOptionalFieldsAndEscapes) {
    const auto mounts = usb::ParseMountInfo(
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "45 27 8:17 / /media/my\\040stick rw,nosuid shared:7 master:2 - vfat /dev/sdb1 rw,fmask=0022\n"
        "46 27 8:18 /sub /mnt/back\\134slash\\011tab rw - ext4 /dev/sdb2 rw\n"
        "broken line\n"
        "47 27 8:19 / /mnt/x rw no-separator ext4 /dev/sdb3\n");
    // Of five lines, the broken one and the one lacking the lone "-" separator are expected to be
    // dropped, leaving three entries.
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].mountPoint, "/");
    EXPECT_EQ(mounts[1].id, 45);
    EXPECT_EQ(mounts[1].parent, 27);
    EXPECT_EQ(mounts[1].devnum, "8:17");
    // Octal escapes are decoded: \040 becomes a space, \134 a backslash and \011 a tab.
    EXPECT_EQ(mounts[1].mountPoint, "/media/my stick");
    EXPECT_EQ(mounts[1].fsType, "vfat");
    EXPECT_EQ(mounts[1].source, "/dev/sdb1");
    EXPECT_EQ(mounts[2].root, "/sub");
    EXPECT_EQ(mounts[2].mountPoint, "/mnt/back\\slash\ttab");
}

TEST(MountInfo, ParsesSwaps) {
    const auto swaps = usb::ParseSwaps("Filename\tType\tSize\tUsed\tPriority\n"
                                       "/dev/sda3                               partition\t8388604\t0\t-2\n"
                                       "/var/swap\\040file                        file\t1048572\t0\t-3\n");
    // The header line is skipped and only the first field of each row is kept, with escapes
    // decoded.
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps[0], "/dev/sda3");
    EXPECT_EQ(swaps[1], "/var/swap file");
}

TEST(MountInfo, TheLongestMountPointHoldsAPath) {
    const auto mounts = usb::ParseMountInfo("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                            "2 1 8:2 / /var rw - ext4 /dev/sda2 rw\n"
                                            "3 1 8:3 / /var/lib rw - ext4 /dev/sda3 rw\n");
    EXPECT_EQ(usb::MountHolding(mounts, "/var/lib/swapfile")->devnum, "8:3");
    // Matching goes by whole path components: /variable is not under /var, so the root mount holds
    // it.
    EXPECT_EQ(usb::MountHolding(mounts, "/variable")->devnum, "8:1");
    // A path equal to a mount point is held by that mount itself.
    EXPECT_EQ(usb::MountHolding(mounts, "/var")->devnum, "8:2");
}

TEST(SystemDisks, FollowRootBootSwapFilesAndStackedDevices) {
    SysfsFixture machine;
    FakeDisk nvme{"nvme0n1", "259:0", 512ull << 30, 1, false, false};
    machine.AddNvmeDisk(nvme, "Samsung SSD");
    machine.AddPartition("nvme0n1", "nvme0n1p1", 1, "259:1", 2048, 1000000);
    machine.AddPartition("nvme0n1", "nvme0n1p2", 2, "259:2", 1002048, 1000000);
    machine.AddAtaDisk({"sda", "8:0", 1ull << 40, 2, false, false}, "ST1000DM003");
    machine.AddPartition("sda", "sda1", 1, "8:1", 2048, 1000000);
    machine.AddAtaDisk({"sdb", "8:16", 1ull << 40, 3, false, false}, "ST1000DM003");
    machine.AddPartition("sdb", "sdb1", 1, "8:17", 2048, 1000000);
    machine.AddAtaDisk({"sdc", "8:32", 1ull << 40, 4, false, false}, "ST1000DM003");
    machine.AddAtaDisk({"sdd", "8:48", 1ull << 40, 5, false, false}, "ST1000DM003");
    machine.AddPartition("sdd", "sdd1", 1, "8:49", 2048, 1000000);
    // dm-0 lists sda1 as a slave, so sda is reached only through the volume mounted on /usr.
    machine.AddDmDisk({"dm-0", "254:0", 1ull << 30, 6, false, false}, "vg-usr", {"sda1"});

    machine.Mount("259:2", "/dev/nvme0n1p2", "/", "ext4");
    machine.Mount("259:1", "/dev/nvme0n1p1", "/boot/efi");
    machine.Mount("254:0", "/dev/mapper/vg-usr", "/usr", "xfs");
    machine.Mount("8:17", "/dev/sdb1", "/srv/data", "ext4"); // holds the swap file below
    machine.Mount("8:49", "/dev/sdd1", "/home", "ext4");     // not a system mount
    machine.AddSwap("/srv/data/swapfile", "file");

    const auto disks = usb::SystemDisks();
    // nvme0n1 is expected through / and /boot/efi, dm-0 through /usr, sda through dm-0's slave and
    // sdb through the swap file; sdc has no mount and sdd only /home.
    EXPECT_EQ(disks.count("nvme0n1"), 1u);
    EXPECT_EQ(disks.count("dm-0"), 1u);
    EXPECT_EQ(disks.count("sda"), 1u);
    EXPECT_EQ(disks.count("sdb"), 1u);
    EXPECT_EQ(disks.count("sdc"), 0u);
    EXPECT_EQ(disks.count("sdd"), 0u);
    EXPECT_EQ(disks.at("nvme0n1"), "/");
    // The reason is the system mount point or, for swap, the word swap followed by the swap path.
    EXPECT_EQ(disks.at("sdb"), "swap /srv/data/swapfile");
}

} // namespace
