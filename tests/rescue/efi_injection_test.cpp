/*
 * Tests resq::IsoEfiPartitionAddFile on a hybrid ISO that the suite builds once with mkfs.fat,
 * mtools and xorriso. The suite keeps that image in static storage, and SetUp copies it into
 * `original` for each test. SetUp also reads the start sector and sector count of MBR entry 1 into
 * `first` and `count`. Tests add a file, check the printed diagnostic line and the trace, confirm
 * that no byte outside the partition moved, and judge the extracted volume with fsck.fat and
 * mcopy. Refusal cases patch the MBR first and expect the raised code and function, one warning
 * line, and an unchanged image.
 */
#include "fat_tools.h"
#include "rescue/efi_injection.h"
#include "rescue/fat_volume.h"
#include "support.h"

#include <gtest/gtest.h>
#include <regex>

using namespace rescue_test;

namespace {

constexpr std::size_t MiB = 1 << 20;

// Reads four little-endian bytes. Only p[3] is cast before shifting, because shifting a promoted
// int left by 24 would overflow when its top bit is set; the lower bytes fit in int.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}
// Writes `v` low byte first, the inverse of le32.
void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}
// The MBR partition table starts at byte 446 with 16-byte entries, so index 0..3 gives offsets
// 446, 462, 478 and 494. Inside an entry the tests use byte 0 as the boot flag, bytes 1-3 and 5-7
// as CHS, byte 4 as the type, 8 as the start sector and 12 as the sector count.
std::uint8_t* entry(bytes_t& image, int index) {
    return image.data() + 446 + 16 * index;
}

// A hybrid ISO as xorriso makes it: MBR entry 0 (type 0) covers the ISO from sector 0, entry 1
// (type 0xEF) holds an 8 MiB FAT16 volume that already carries HELLO.TXT.
class HybridIso : public testing::Test {
protected:
    // Runs once for the whole suite. efi.img is copied into the ISO tree so that `-e efi.img`
    // finds it as the boot image, and it is also appended as partition 2, which becomes MBR entry
    // 1. mkfs.fat is given 8192 KiB, which is 16384 sectors, and SetUp asserts that count. An
    // ASSERT failing here only returns from this function and leaves image_ null, so every SetUp
    // then fails.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const auto efi = *dir_ / "efi.img";
        const auto root = *dir_ / "root";
        std::filesystem::create_directories(root);
        write_bytes(root / "readme.txt", pattern(5000, 1));
        write_bytes(*dir_ / "hello.txt", hello());
        const std::string commands[] = {
            "mkfs.fat -C -F16 -s 2 '" + efi.string() + "' 8192",
            "MTOOLS_SKIP_CHECK=1 mcopy -i '" + efi.string() + "' '" + (*dir_ / "hello.txt").string() +
                "' ::/HELLO.TXT",
            "cp '" + efi.string() + "' '" + (root / "efi.img").string() + "'",
            "xorriso -as mkisofs -o '" + (*dir_ / "x.iso").string() +
                "' -iso_mbr_part_type 0x00 -e efi.img -no-emul-boot -append_partition 2 0xef '" +
                efi.string() + "' '" + root.string() + "'",
        };
        for (const auto& command : commands) {
            const auto result = run(command);
            ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
        }
        // Owned by the suite and freed in TearDownTestSuite.
        image_ = new bytes_t(read_bytes(*dir_ / "x.iso"));
    }
    static void TearDownTestSuite() {
        delete image_;
        delete dir_;
    }
    // The same seed is used when the file is written and when it is checked, so both sides produce
    // the same bytes.
    static bytes_t hello() { return pattern(1234, 2); }

    // 446 + 16 is entry 1; its start sector is at +8 and its count at +12. The type asserts pin
    // the layout that every case patches from: entry 0 of type 0 and entry 1 of type 0xEF.
    void SetUp() override {
        ASSERT_TRUE(image_ && !image_->empty());
        original = *image_;
        first = le32(original.data() + 446 + 16 + 8);
        count = le32(original.data() + 446 + 16 + 12);
        ASSERT_EQ(original[446 + 16 + 4], 0xEF);
        ASSERT_EQ(original[446 + 4], 0x00);
        ASSERT_EQ(count, 16384u);
    }

    // With `sectors` zero, both `at` and `sectors` are replaced by entry 1's extent. That copies
    // bytes first*512 up to (first + 16384)*512.
    bytes_t partition(const bytes_t& image, std::uint64_t at = 0, std::uint64_t sectors = 0) const {
        if (!sectors) {
            at = first;
            sectors = count;
        }
        return bytes_t(image.begin() + at * 512, image.begin() + (at + sectors) * 512);
    }

    // Every byte outside the partition is as xorriso wrote it.
    void expect_outside_unchanged(const bytes_t& image, std::uint64_t at, std::uint64_t sectors,
                                  const bytes_t* before = nullptr) const {
        // With `before` given, the image is compared against that patched copy instead of the
        // pristine one. Tests need this when their patch lies outside the partition.
        const bytes_t& reference = before ? *before : original;
        ASSERT_EQ(image.size(), reference.size());
        // Compares two ranges: everything before the partition, and everything from its end to the
        // end of the image.
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + at * 512, reference.begin()));
        EXPECT_TRUE(std::equal(image.begin() + (at + sectors) * 512, image.end(),
                               reference.begin() + (at + sectors) * 512));
    }

    static TempDir* dir_;
    static bytes_t* image_;
    bytes_t original;
    std::uint32_t first = 0, count = 0;
};

TempDir* HybridIso::dir_ = nullptr;
bytes_t* HybridIso::image_ = nullptr;

} // namespace

TEST_F(HybridIso, FileLandsInTheFat16VolumeOfEntry1) {
    TempDir dir;
    bytes_t image = original;
    const bytes_t data = pattern(20000, 3);
    TraceCapture trace;
    testing::internal::CaptureStdout();
    resq::IsoEfiPartitionAddFile(byte_span_t(image), L"TBLCFG.DAT", byte_span_t(data));
    const std::string line = testing::internal::GetCapturedStdout();

    // 8388608 is 16384 sectors times 512. The tail gives the start and count in sectors, then the
    // same extent in bytes, then the filesystem found.
    const std::string expected_tail =
        " s:" + std::to_string(first) + ":16384 b:" + std::to_string(first * 512ull) + ":8388608 fs:FAT16\n";
    // The head of the line holds the slot index, the boot flag and type in hex, and then the start
    // and end CHS.
    EXPECT_TRUE(std::regex_match(line, std::regex("1 a:00 t:EF \\d+c\\d+h\\d+s-\\d+c\\d+h\\d+s .*\n")))
        << line;
    // Checks that the line ends with the tail without parsing the CHS part again.
    EXPECT_TRUE(line.size() > expected_tail.size() &&
                line.compare(line.size() - expected_tail.size(), expected_tail.size(), expected_tail) == 0)
        << line;
    // The in-memory data reaches fat_add_file, and the trace holds a line for all 20000 bytes.
    EXPECT_TRUE(trace.contains(L"resq::fat_add_file 20000 written to TBLCFG.DAT"));

    expect_outside_unchanged(image, first, count);
    const bytes_t volume = partition(image);
    EXPECT_EQ(fsck_problems(dir, volume), "");
    bytes_t back;
    ASSERT_TRUE(mtools_read(dir, volume, "/TBLCFG.DAT", back));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(mtools_read(dir, volume, "/HELLO.TXT", back));
    EXPECT_EQ(back, hello());
    // The same bytes read through an offset into the whole image.
    const auto whole = dir / "whole.iso";
    write_bytes(whole, image);
    const auto out = dir / "via-offset.bin";
    const auto result = run("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + whole.string() + "@@" +
                            std::to_string(first * 512ull) + "' ::/TBLCFG.DAT '" + out.string() + "'");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(read_bytes(out), data);
}

TEST_F(HybridIso, AddingAgainReplacesTheFile) {
    TempDir dir;
    bytes_t image = original;
    struct Case {
        std::size_t size;
    } const cases[] = {{60000}, {100}, {0}, {512}, {3 * MiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const bytes_t data = pattern(c.size, unsigned(c.size) + 1);
        TraceCapture trace;
        testing::internal::CaptureStdout();
        resq::IsoEfiPartitionAddFile(byte_span_t(image), L"TBLCFG.DAT", byte_span_t(data));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(
            trace.contains(L"resq::fat_add_file " + std::to_wstring(c.size) + L" written to TBLCFG.DAT"));
        const bytes_t volume = partition(image);
        EXPECT_EQ(fsck_problems(dir, volume), "");
        // `back` starts non-empty, so the zero-size case proves that mtools_read really replaced
        // it.
        bytes_t back{1};
        ASSERT_TRUE(mtools_read(dir, volume, "/TBLCFG.DAT", back));
        EXPECT_EQ(back, data);
    }
    // Checked once after every add, still against the pristine image.
    expect_outside_unchanged(image, first, count);
}

TEST_F(HybridIso, EntrySelectionAndRefusals) {
    struct Case {
        const char* what;
        std::function<void(bytes_t&, std::uint32_t first, std::uint32_t count)> patch;
        // Zero means the file is added. Any other value is the code expected in the raised error.
        DWORD code;              // 0: the file is added
        const wchar_t* function; // raiser
        const wchar_t* trace;    // start of a line expected in the trace
        const char* line;        // start of the diagnostic line when added
    } const cases[] = {
        {"entry 0 of type 0xEF before entry 1 of type 0x0C",
         [](bytes_t& im, std::uint32_t, std::uint32_t) {
             std::uint8_t saved[16];
             std::copy(entry(im, 0), entry(im, 0) + 16, saved);
             std::copy(entry(im, 1), entry(im, 1) + 16, entry(im, 0));
             std::copy(saved, saved + 16, entry(im, 1));
             entry(im, 1)[4] = 0x0C;
         },
         0, nullptr, nullptr, "0 a:00 t:EF "},
        {"EFI entry moved to slot 3",
         [](bytes_t& im, std::uint32_t, std::uint32_t) {
             // Slot 1 keeps its extent but loses the 0xEF type, so the copy in slot 3 is the only
             // 0xEF entry left.
             std::copy(entry(im, 1), entry(im, 1) + 16, entry(im, 3));
             entry(im, 1)[4] = 0x83;
         },
         0, nullptr, nullptr, "3 a:00 t:EF "},
        {"boot indicator and CHS do not matter",
         [](bytes_t& im, std::uint32_t, std::uint32_t) {
             // A 0x80 boot flag and all-ones CHS bytes still lead to the same volume. The expected
             // line decodes FF FF FF as 1023 cylinders, 255 heads and 63 sectors.
             entry(im, 1)[0] = 0x80;
             std::fill(entry(im, 1) + 1, entry(im, 1) + 4, 0xFF);
             std::fill(entry(im, 1) + 5, entry(im, 1) + 8, 0xFF);
         },
         0, nullptr, nullptr, "1 a:80 t:EF 1023c255h63s-1023c255h63s "},
        {"no entry of type 0xEF", [](bytes_t& im, std::uint32_t, std::uint32_t) { entry(im, 1)[4] = 0x0C; },
         34, L"resq::IsoEfiPartitionAddFile", L"W> resq::IsoEfiPartitionAddFile No EFI partition found",
         nullptr},
        {"empty 0xEF entry",
         [](bytes_t& im, std::uint32_t, std::uint32_t) { put_le32(entry(im, 1) + 12, 0); }, 4317,
         L"fat::impl::fs_t::mount", L"W> fat::impl::fs_t::mount f_mount(), 0x", nullptr},
        {"first 0xEF entry holds no FAT volume",
         [](bytes_t& im, std::uint32_t, std::uint32_t) {
             // The first 0xEF entry now points at sector 64 of the ISO, while a valid 0xEF entry
             // still follows in slot 1. The expected mount failure shows that the first 0xEF entry
             // is taken and the later one is not tried.
             std::copy(entry(im, 1), entry(im, 1) + 16, entry(im, 0));
             put_le32(entry(im, 0) + 8, 64); // ISO 9660 data
         },
         4317, L"fat::impl::fs_t::mount", L"W> fat::impl::fs_t::mount f_mount(), 0x", nullptr},
        {"0xEF entry one sector past the image end",
         [](bytes_t& im, std::uint32_t first, std::uint32_t) {
             // For an image of N sectors, the end becomes first + (N - first + 1) = N + 1, which
             // is one sector past the last one.
             put_le32(entry(im, 1) + 12, std::uint32_t(im.size() / 512 - first + 1));
         },
         13, L"mbr::partition_extent", L"W> mbr::partition_extent Partition bytes ", nullptr},
        {"0xEF entry starting beyond the image",
         [](bytes_t& im, std::uint32_t, std::uint32_t) { put_le32(entry(im, 1) + 8, 0xFFFFFFF0); }, 13,
         L"mbr::partition_extent", L"W> mbr::partition_extent Partition bytes ", nullptr},
        {"swapped signature", [](bytes_t& im, std::uint32_t, std::uint32_t) { std::swap(im[510], im[511]); },
         87, L"mbr::validate", L"W> mbr::validate Wrong signature 0x55AA", nullptr},
        {"image smaller than the system area",
         [](bytes_t& im, std::uint32_t, std::uint32_t) { im.resize(32767); }, 87,
         L"iso9660::image_t::image_t", L"W> iso9660::image_t::image_t Wrong size 32767", nullptr},
    };
    TempDir dir;
    const bytes_t data = pattern(777, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so patches never add up across cases.
        bytes_t image = original;
        c.patch(image, first, count);
        const bytes_t patched = image;
        TraceCapture trace;
        testing::internal::CaptureStdout();
        const Raised r = raised_by(
            [&] { resq::IsoEfiPartitionAddFile(byte_span_t(image), L"TBLCFG.DAT", byte_span_t(data)); });
        const std::string line = testing::internal::GetCapturedStdout();
        // Whatever happened, no device number stays taken.
        fat::fs_t next{byte_span_t(image)};
        EXPECT_EQ(next.get()->drive_number(), 0u);
        // A refusal leaves the bytes as patched, prints nothing, and leaves exactly one matching
        // warning line.
        if (c.code != 0) {
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.function, c.function);
            EXPECT_EQ(trace.starting_with(c.trace).size(), 1u);
            EXPECT_EQ(image, patched);
            EXPECT_EQ(line, "");
            continue;
        }
        ASSERT_FALSE(r.raised) << std::string(r.dump.begin(), r.dump.end());
        // An rfind starting at position 0 that returns 0 is a starts-with test.
        EXPECT_EQ(line.rfind(c.line, 0), 0u) << line;
        expect_outside_unchanged(image, first, count, &patched);
        const bytes_t volume = partition(image);
        EXPECT_EQ(fsck_problems(dir, volume), "");
        bytes_t back;
        ASSERT_TRUE(mtools_read(dir, volume, "/TBLCFG.DAT", back));
        EXPECT_EQ(back, data);
    }
}

// These errors arise inside the mounted volume. The bytes inside the partition may have changed,
// so only the bytes outside it and the release of the drive number are checked.
TEST_F(HybridIso, FailuresInsideTheVolume) {
    TempDir dir;
    struct Case {
        const char* what;
        std::wstring target;
        std::size_t size;
        DWORD code;
        const wchar_t* function;
    } const cases[] = {
        {"missing folder", L"nodir\\TBLCFG.DAT", 10, 5, L"fat::impl::fs_t::open"},
        {"more than the volume holds", L"BIG.BIN", 9 * MiB, 29, L"fat::impl::fs_t::write"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes_t image = original;
        const bytes_t data = pattern(c.size, 5);
        testing::internal::CaptureStdout();
        const Raised r =
            raised_by([&] { resq::IsoEfiPartitionAddFile(byte_span_t(image), c.target, byte_span_t(data)); });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.function, c.function);
        expect_outside_unchanged(image, first, count);
        fat::fs_t next{byte_span_t(image)};
        EXPECT_EQ(next.get()->drive_number(), 0u);
    }
}
