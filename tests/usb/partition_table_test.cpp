/*
 * Tests the partition table reader and file system probe on disk images held in memory. ToolImage
 * makes a sparse image in a TempDir and lets sfdisk or mkfs write to it; Bytes loads it, and
 * MemoryReader wraps the vector as the SectorReader that ReadDiskLayout and ProbeFileSystem take.
 * Images that need no tool are built by hand with PutMbrEntry. Tests whose tool is not installed
 * are skipped instead of failed.
 */
#include "sysfs_fixture.h"

#include "platform/text.h"
#include "usb/fs_probe.h"
#include "usb/partition_table.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace usbtest;

namespace {

constexpr std::uint64_t MiB = 1ull << 20;

bool HaveTool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// An image file made by the real tools, read back into memory.
class ToolImage {
public:
    explicit ToolImage(std::uint64_t size) : path_(dir_.path() / "disk.img") {
        std::ofstream(path_, std::ios::binary).close();
        std::filesystem::resize_file(path_, size);
    }
    bool Run(const std::string& command) {
        // The image path is appended as the last argument, so every command given here must take
        // the file as its final operand.
        const std::string line = command + " '" + path_.string() + "' >/dev/null 2>&1";
        return std::system(line.c_str()) == 0;
    }
    bool Sfdisk(const std::string& script) {
        WriteFile(dir_.path() / "script", script);
        // sfdisk reads the script on standard input; --no-reread and --no-tell-kernel keep it from
        // asking the kernel to reload a plain file.
        return Run("sfdisk -q --no-reread --no-tell-kernel < '" + (dir_.path() / "script").string() + "'");
    }
    std::vector<std::uint8_t> Bytes() const {
        // Reads the whole file, so an 8 MiB image yields an 8 MiB vector, zeroed sparse regions
        // included.
        std::ifstream in(path_, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>());
    }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

usb::SectorReader MemoryReader(const std::vector<std::uint8_t>& bytes) {
    // The lambda holds bytes by reference, so the vector must outlive the reader; each test keeps
    // it in a local that lives through the call.
    return [&bytes](std::uint64_t offset, void* buffer, std::size_t size) {
        // Rejects reads starting past the end or running over it; the subtraction form avoids
        // overflow in offset + size. For the 100-byte vector below, a 512-byte read at 0 fails.
        if (offset > bytes.size() || bytes.size() - offset < size)
            return false;
        std::memcpy(buffer, bytes.data() + offset, size);
        return true;
    };
}

void PutMbrEntry(std::vector<std::uint8_t>& disk, std::uint64_t sectorOffset, int slot, std::uint8_t type,
                 std::uint32_t start, std::uint32_t count, unsigned sectorSize = 512) {
    // Slot records are 16 bytes from byte 446 of the sector at sectorOffset; byte 4 is the type
    // and bytes 8 and 12 take start and count in host byte order, matching the little-endian table
    // on little-endian hosts.
    std::uint8_t* e = disk.data() + sectorOffset * sectorSize + 446 + 16 * slot;
    e[4] = type;
    std::memcpy(e + 8, &start, 4);
    std::memcpy(e + 12, &count, 4);
    // Each call also writes the 0x55 0xAA signature at the end of that sector, so a sector is a
    // valid table after its first entry.
    disk[sectorOffset * sectorSize + 510] = 0x55;
    disk[sectorOffset * sectorSize + 511] = 0xAA;
}

TEST(PartitionTable, ReadsAnMbrWithLogicalPartitionsAsSfdiskWroteIt) {
    if (!HaveTool("sfdisk"))
        GTEST_SKIP() << "sfdisk not installed";
    ToolImage image(8 * MiB);
    // Script: a bootable 2 MiB type c primary, an extended type 5 taking the rest, and inside it a
    // 1 MiB type 83 logical and a type 7 logical filling what remains.
    ASSERT_TRUE(image.Sfdisk("label: dos\nlabel-id: 0x49464555\n,2MiB,c,*\n,,5\n,1MiB,83\n,,7\n"));
    const auto bytes = image.Bytes();
    const usb::DiskLayout layout = usb::ReadDiskLayout(MemoryReader(bytes), bytes.size(), 512);

    ASSERT_EQ(layout.style, usb::LayoutStyle::Mbr);
    EXPECT_FALSE(layout.superFloppy);
    EXPECT_EQ(layout.signature, 0x49464555u);
    // Four primary slots come first, the two unused ones as type 0, followed by the two logical
    // partitions.
    ASSERT_EQ(layout.entries.size(), 6u);
    EXPECT_EQ(layout.entries[0].type, 0x0C);
    EXPECT_TRUE(layout.entries[0].boot);
    EXPECT_EQ(layout.entries[0].startOffset, 2048u * 512);
    EXPECT_EQ(layout.entries[0].length, 2 * MiB);
    EXPECT_EQ(layout.entries[1].type, 0x05);
    EXPECT_EQ(layout.entries[2].type, 0x00);
    EXPECT_EQ(layout.entries[3].type, 0x00);
    EXPECT_EQ(layout.entries[4].type, 0x83);
    EXPECT_EQ(layout.entries[4].startOffset, 8192u * 512);
    EXPECT_EQ(layout.entries[4].length, 1 * MiB);
    EXPECT_EQ(layout.entries[5].type, 0x07);
    // In bytes the first logical starts at 4 MiB and the second at 6 MiB with 2 MiB, ending
    // exactly at the 8 MiB image end.
    EXPECT_EQ(layout.entries[5].startOffset, 12288u * 512);
    EXPECT_EQ(layout.entries[5].length, 4096u * 512);
}

class GptImage : public ::testing::Test {
protected:
    // Each test gets a fresh image with a fixed disk id and two partitions, so every damage test
    // starts from an intact copy.
    void SetUp() override {
        if (!HaveTool("sfdisk"))
            GTEST_SKIP() << "sfdisk not installed";
        ToolImage image(8 * MiB);
        ASSERT_TRUE(image.Sfdisk("label: gpt\nlabel-id: 01234567-89AB-CDEF-0123-456789ABCDEF\n"
                                 "size=2MiB, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
                                 "uuid=11111111-2222-3333-4444-555555555555, "
                                 "name=\"EFI system\"\n"
                                 "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                                 "uuid=AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE, name=\"DATA\"\n"));
        bytes = image.Bytes();
    }
    void ExpectBothPartitions(const usb::DiskLayout& layout) {
        ASSERT_EQ(layout.style, usb::LayoutStyle::Gpt);
        EXPECT_EQ(usb::FormatGuid(layout.diskId), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
        EXPECT_EQ(layout.maxPartitions, 128u);
        EXPECT_EQ(layout.usableStart, 2048u * 512);
        ASSERT_EQ(layout.entries.size(), 2u);
        EXPECT_EQ(layout.entries[0].typeGuid, usb::GPT_EFI_SYSTEM);
        EXPECT_EQ(usb::FormatGuid(layout.entries[0].id), "{11111111-2222-3333-4444-555555555555}");
        EXPECT_EQ(platform::to_utf8(platform::from_utf16(layout.entries[0].name)), "EFI system");
        EXPECT_EQ(layout.entries[0].startOffset, 2048u * 512);
        EXPECT_EQ(layout.entries[0].length, 2 * MiB);
        EXPECT_EQ(layout.entries[1].typeGuid, usb::GPT_BASIC_DATA);
        EXPECT_EQ(platform::to_utf8(platform::from_utf16(layout.entries[1].name)), "DATA");
    }
    std::vector<std::uint8_t> bytes;
};

TEST_F(GptImage, ReadsThePrimaryTable) {
    ExpectBothPartitions(usb::ReadDiskLayout(MemoryReader(bytes), bytes.size(), 512));
}

TEST_F(GptImage, FallsBackToTheBackupWhenThePrimaryHeaderIsDamaged) {
    // The primary header is in sector 1; after damage the reader must take the backup and still
    // report the same partitions.
    bytes[512 + 60] ^= 0xFF; // inside the disk GUID: the header CRC no longer matches
    ExpectBothPartitions(usb::ReadDiskLayout(MemoryReader(bytes), bytes.size(), 512));
}

TEST_F(GptImage, FallsBackToTheBackupWhenThePrimaryEntriesAreDamaged) {
    // Byte 1024 is sector 2, where the primary entry array starts, and offset 56 lies inside the
    // first entry.
    bytes[1024 + 56] ^= 0xFF; // name of the first entry: the entries CRC no longer matches
    ExpectBothPartitions(usb::ReadDiskLayout(MemoryReader(bytes), bytes.size(), 512));
}

TEST_F(GptImage, WithBothHeadersDamagedOnlyTheProtectiveMbrRemains) {
    bytes[512 + 60] ^= 0xFF;
    // The same field of the backup header in the last sector is damaged too, so neither GPT header
    // is accepted.
    bytes[bytes.size() - 512 + 60] ^= 0xFF;
    const usb::DiskLayout layout = usb::ReadDiskLayout(MemoryReader(bytes), bytes.size(), 512);
    ASSERT_EQ(layout.style, usb::LayoutStyle::Mbr);
    EXPECT_EQ(layout.entries[0].type, 0xEE);
}

TEST(PartitionTable, ACircularExtendedChainEnds) {
    std::vector<std::uint8_t> disk(4 * MiB);
    // An extended partition at sector 100 whose table sector holds a logical at relative sector 10
    // and a link whose relative start 0 points back to sector 100.
    PutMbrEntry(disk, 0, 0, 0x05, 100, 4000);
    PutMbrEntry(disk, 100, 0, 0x83, 10, 20);
    PutMbrEntry(disk, 100, 1, 0x05, 0, 4000); // links back to itself
    const usb::DiskLayout layout = usb::ReadDiskLayout(MemoryReader(disk), disk.size(), 512);
    ASSERT_EQ(layout.style, usb::LayoutStyle::Mbr);
    // Four primary slots plus one logical; following the self link adds nothing further and the
    // walk still ends.
    ASSERT_EQ(layout.entries.size(), 5u);
    // A logical start is relative to its table sector: 100 + 10 = 110 sectors.
    EXPECT_EQ(layout.entries[4].startOffset, 110u * 512);
}

TEST(PartitionTable, UsesTheSectorSizeForOffsets) {
    std::vector<std::uint8_t> disk(4 * MiB);
    // With 4096-byte sectors, start 256 and count 512 become 256 × 4096 = 1 MiB and 512 × 4096 = 2
    // MiB.
    PutMbrEntry(disk, 0, 0, 0x0C, 256, 512, 4096);
    const usb::DiskLayout layout = usb::ReadDiskLayout(MemoryReader(disk), disk.size(), 4096);
    ASSERT_EQ(layout.style, usb::LayoutStyle::Mbr);
    EXPECT_EQ(layout.entries[0].startOffset, 1 * MiB);
    EXPECT_EQ(layout.entries[0].length, 2 * MiB);
}

TEST(PartitionTable, WithoutSignatureTheDiskIsRaw) {
    std::vector<std::uint8_t> disk(1 * MiB);
    EXPECT_EQ(usb::ReadDiskLayout(MemoryReader(disk), disk.size(), 512).style, usb::LayoutStyle::Raw);
    // A 100-byte disk cannot even supply one sector and is also reported as raw.
    std::vector<std::uint8_t> tiny(100);
    EXPECT_EQ(usb::ReadDiskLayout(MemoryReader(tiny), tiny.size(), 512).style, usb::LayoutStyle::Raw);
}

TEST(FileSystems, AFat32VolumeOnTheWholeDiskIsASuperFloppy) {
    if (!HaveTool("mkfs.fat"))
        GTEST_SKIP() << "mkfs.fat not installed";
    ToolImage image(64 * MiB);
    // Formats the whole image without a partition table, so the file system's boot sector is at
    // byte 0.
    ASSERT_TRUE(image.Run("mkfs.fat -F 32 -n RESCUE"));
    const auto bytes = image.Bytes();
    const usb::DiskLayout layout = usb::ReadDiskLayout(MemoryReader(bytes), bytes.size(), 512);
    ASSERT_EQ(layout.style, usb::LayoutStyle::Mbr);
    // The reader reports a single type 0x0C entry covering the whole 64 MiB disk, flagged as a
    // super floppy.
    EXPECT_TRUE(layout.superFloppy);
    ASSERT_EQ(layout.entries.size(), 1u);
    EXPECT_EQ(layout.entries[0].type, 0x0C);
    EXPECT_EQ(layout.entries[0].startOffset, 0u);
    EXPECT_EQ(layout.entries[0].length, 64 * MiB);
    const auto fs = usb::ProbeFileSystem(MemoryReader(bytes), 0);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->name, "FAT32");
    EXPECT_EQ(fs->label, "RESCUE");
}

struct FsCase {
    const char* command;
    const char* name;
    const char* label;
};

class FileSystemProbe : public ::testing::TestWithParam<FsCase> {};

TEST_P(FileSystemProbe, NamesTheFileSystemAndLabel) {
    // The tool is the command text up to its first space, as in mkfs.ext4, and when it is missing
    // the row is skipped.
    const std::string tool =
        std::string(GetParam().command).substr(0, std::string(GetParam().command).find(' '));
    if (!HaveTool(tool.c_str()))
        GTEST_SKIP() << tool << " not installed";
    ToolImage image(16 * MiB);
    ASSERT_TRUE(image.Run(GetParam().command));
    const auto bytes = image.Bytes();
    const auto fs = usb::ProbeFileSystem(MemoryReader(bytes), 0);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->name, GetParam().name);
    EXPECT_EQ(fs->label, GetParam().label);
}

// Rows without -n or -L expect an empty label; FAT12 and FAT16 volumes are both named FAT.
INSTANTIATE_TEST_SUITE_P(Tools, FileSystemProbe,
                         ::testing::Values(FsCase{"mkfs.fat -F 16 -n SMALL", "FAT", "SMALL"},
                                           FsCase{"mkfs.fat -F 12", "FAT", ""},
                                           FsCase{"mkfs.ext4 -q -F -L linuxdata", "ext4", "linuxdata"},
                                           FsCase{"mkfs.ext2 -q -F", "ext2", ""}));

TEST(PartitionTypes, NamesFromTheTopOfTheTable) {
    EXPECT_STREQ(usb::PartitionTypeName(0x83), "GNU/Linux");
    EXPECT_STREQ(usb::PartitionTypeName(0x0C), "FAT32 LBA");
    EXPECT_STREQ(usb::PartitionTypeName(0x7E), "F.I.X.");
    EXPECT_STREQ(usb::PartitionTypeName(0xC4), "DR DOS FAT16");
    EXPECT_STREQ(usb::PartitionTypeName(0xEF), "EFI FAT");
    // A type byte absent from the table, such as 0x13, is named Unknown.
    EXPECT_STREQ(usb::PartitionTypeName(0x13), "Unknown");
    for (int type : {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0xEF})
        EXPECT_TRUE(usb::IsMountableMbrType(static_cast<std::uint8_t>(type))) << type;
    for (int type : {0x00, 0x05, 0x83, 0xEE, 0x82})
        EXPECT_FALSE(usb::IsMountableMbrType(static_cast<std::uint8_t>(type))) << type;
    EXPECT_EQ(usb::FormatGuid(usb::GPT_MS_RESERVED), "{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}");
}

} // namespace
