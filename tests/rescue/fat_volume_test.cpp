/*
 * Tests a FAT layer that formats, mounts and edits file systems held in memory spans, and checks
 * each result with external tools (fsck_problems, mtools_read, mtools_dir) once the fs_t is gone.
 * Each fs_t takes a drive number when constructed. The tests probe that number through a fresh
 * fs_t, which gets 0 only when every earlier volume gave its number back, even after a raised
 * failure. Failures are seen as a Raised record (code and raising function) plus the warning lines
 * TraceCapture collects; engine_failure builds the engine's form of those lines. A volume must be
 * mounted before mkdir or open, and it is checked only after its fs_t and its last open file are
 * destroyed.
 */
#include "fat_tools.h"
#include "rescue/fat_volume.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace rescue_test;

namespace {

constexpr std::size_t MiB = 1 << 20;

// Formats a zero-filled buffer as FAT32; the 40 MiB default is large enough, while the 16 MiB
// buffer in TooSmallForFat32Clusters is refused.
bytes_t fat32_volume(std::size_t size = 40 * MiB) {
    bytes_t memory(size);
    fat::create_fat32(byte_span_t(memory));
    return memory;
}

// Builds the trace line expected when an engine call fails. For example, (L"fat::create_fat32",
// L"f_mkfs", 14) gives "W> fat::create_fat32 f_mkfs(), 0x0000000E"; 32 characters hold the
// ten-character hex text and its terminator.
std::wstring engine_failure(const wchar_t* function, const wchar_t* call, unsigned result) {
    wchar_t text[32];
    swprintf(text, 32, L"0x%08X", result);
    return L"W> " + std::wstring(function) + L" " + call + L"(), " + text;
}

} // namespace

TEST(FatFormat, Fat32WithOneFatAnd512ByteClusters) {
    TempDir dir;
    const bytes_t volume = fat32_volume();
    // An empty report from the external checker is the pass condition for a freshly formatted
    // volume.
    EXPECT_EQ(fsck_problems(dir, volume), "");
    // No partition table: the boot sector is sector 0.
    EXPECT_EQ(volume[510], 0x55);
    EXPECT_EQ(volume[511], 0xAA);
    EXPECT_EQ(volume[11] | volume[12] << 8, 512); // bytes per sector
    EXPECT_EQ(volume[13], 1);                     // sectors per cluster
    EXPECT_EQ(volume[16], 1);                     // FATs
    EXPECT_EQ(std::string(volume.begin() + 82, volume.begin() + 90), "FAT32   ");
    // Mounting needs a writable span and volume is const, so a copy is mounted.
    bytes_t copy = volume;
    fat::fs_t fs{byte_span_t(copy)};
    fs.mount();
    EXPECT_EQ(fs.fs_type(), FatType::Fat32);
}

TEST(FatFormat, TooSmallForFat32Clusters) {
    // Filling with 0x5A lets the last comparison show that the refused format wrote nothing.
    bytes_t memory(16 * MiB, 0x5A);
    TraceCapture trace;
    const Raised r = raised_by([&] { fat::create_fat32(byte_span_t(memory)); });
    EXPECT_EQ(r.code, 4317u);
    EXPECT_EQ(r.function, L"fat::create_fat32");
    // The engine's result 14 appears only in the trace line; the raised code is 4317.
    EXPECT_TRUE(trace.contains(engine_failure(L"fat::create_fat32", L"f_mkfs", 14)));
    EXPECT_EQ(memory, bytes_t(16 * MiB, 0x5A));
    // The format's device number was released.
    fat::fs_t next{byte_span_t(memory)};
    EXPECT_EQ(next.get()->drive_number(), 0u);
}

TEST(FatVolume, TypesOfRealVolumes) {
    TempDir dir;
    struct Case {
        std::string options;
        unsigned kib;
        FatType type;
        const wchar_t* name;
    } const cases[] = {
        {"-F12", 1024, FatType::Fat12, L"FAT12"},
        {"-F16 -s 2", 8192, FatType::Fat16, L"FAT16"},
        {"-F32 -s 1", 40960, FatType::Fat32, L"FAT32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // Each image is built from the given options and size in KiB rather than through
        // create_fat32, so the detected type is checked against volumes made elsewhere.
        bytes_t volume = make_fat_volume(dir, c.options, c.kib);
        fat::fs_t fs{byte_span_t(volume)};
        EXPECT_EQ(fs.fs_type(), FatType::Unknown); // not mounted yet
        fs.mount();
        EXPECT_EQ(fs.fs_type(), c.type);
        EXPECT_STREQ(FatTypeName(fs.fs_type()), c.name);
    }
    EXPECT_STREQ(FatTypeName(FatType::ExFat), L"ExFAT");
    EXPECT_STREQ(FatTypeName(FatType::Unknown), L"Unknown");
    // A value outside the enumerators also maps to "Unknown".
    EXPECT_STREQ(FatTypeName(static_cast<FatType>(9)), L"Unknown");
}

TEST(FatVolume, MountAndUnmountMisuse) {
    bytes_t volume = fat32_volume();
    // A zeroed 4 MiB buffer holds no FAT boot sector, so mounting it must fail.
    bytes_t nothing(4 * MiB);
    struct Case {
        const char* what;
        std::function<void()> call;
        DWORD code;
        const wchar_t* function;
        std::wstring trace; // the start of the one line traced; empty: nothing traced
    } const cases[] = {
        {"mounted twice",
         [&] {
             fat::fs_t fs{byte_span_t(volume)};
             fs.mount();
             fs.mount();
         },
         87, L"fat::impl::fs_t::mount", L""},
        {"unmounted while not mounted",
         [&] {
             fat::fs_t fs{byte_span_t(volume)};
             fs.unmount();
         },
         4317, L"fat::impl::fs_t::unmount", L""},
        {"unmounted twice",
         [&] {
             fat::fs_t fs{byte_span_t(volume)};
             fs.mount();
             fs.unmount();
             fs.unmount();
         },
         4317, L"fat::impl::fs_t::unmount", L""},
        {"no FAT volume",
         [&] {
             fat::fs_t fs{byte_span_t(nothing)};
             fs.mount();
         },
         4317, L"fat::impl::fs_t::mount", engine_failure(L"fat::impl::fs_t::mount", L"f_mount", 13)},
        {"empty span",
         [&] {
             // A zero-length span is only checked by its trace prefix, so the result number after
             // "0x" is not fixed here.
             fat::fs_t fs{byte_span_t(nothing.data(), 0)};
             fs.mount();
         },
         4317, L"fat::impl::fs_t::mount", L"W> fat::impl::fs_t::mount f_mount(), 0x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        // Each lambda's fs_t is destroyed as the exception leaves it, so the drive-number check
        // below tests release on the throwing path.
        const Raised r = raised_by(c.call);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.function, c.function);
        // An empty expected trace means no line at all may be captured; otherwise exactly one line
        // must start with it.
        if (c.trace.empty())
            EXPECT_TRUE(trace.lines().empty());
        else
            EXPECT_EQ(trace.starting_with(c.trace).size(), 1u);
        // Every volume released its number.
        fat::fs_t next{byte_span_t(volume)};
        EXPECT_EQ(next.get()->drive_number(), 0u);
    }
}

TEST(FatVolume, SecondVolumeAtOnceCannotMount) {
    bytes_t first = fat32_volume();
    bytes_t second = fat32_volume();
    fat::fs_t a{byte_span_t(first)};
    a.mount();
    {
        fat::fs_t b{byte_span_t(second)};
        // While a holds number 0, the next fs_t is given 1, and its drive path "1:" is built from
        // that number.
        EXPECT_EQ(b.get()->drive_number(), 1u);
        EXPECT_EQ(b.get()->drive_path(), L"1:");
        TraceCapture trace;
        const Raised r = raised_by([&] { b.mount(); });
        EXPECT_EQ(r.code, 4317u);
        // The engine returns 11 for the second drive, but the raised code is 4317, as for the
        // other mount failures.
        EXPECT_TRUE(trace.contains(engine_failure(L"fat::impl::fs_t::mount", L"f_mount", 11)));
    }
    // The failed mount of the other drive did not disturb the first volume.
    EXPECT_EQ(a.fs_type(), FatType::Fat32);
    // A successful mkdir on a after b is destroyed shows the first volume still works.
    EXPECT_TRUE(a.mkdir(L"still"));
}

TEST(FatVolume, DirectoriesAndMissingPaths) {
    TempDir dir;
    bytes_t volume = fat32_volume();
    {
        fat::fs_t fs{byte_span_t(volume)};
        fs.mount();
        struct Case {
            const char* what;
            std::function<void()> call;
            DWORD code;
            const wchar_t* function;
            std::wstring trace;
        } const failures[] = {
            {"folder below a missing folder", [&] { fs.mkdir(L"efi\\boot"); }, 5, L"fat::impl::fs_t::mkdir",
             engine_failure(L"fat::impl::fs_t::mkdir", L"f_mkdir", 5)},
            {"file in a missing folder", [&] { fs.open(L"nodir\\x.efi", fat::open_create_write); }, 5,
             L"fat::impl::fs_t::open", engine_failure(L"fat::impl::fs_t::open", L"f_open", 5)},
            {"invalid name", [&] { fs.open(L"a*b", fat::open_create_write); }, 6, L"fat::impl::fs_t::open",
             engine_failure(L"fat::impl::fs_t::open", L"f_open", 6)},
        };
        // Unlike mount, these failures raise the engine's own result (5 or 6) as the code, and the
        // trace line carries the same number.
        for (const auto& c : failures) {
            SCOPED_TRACE(c.what);
            TraceCapture trace;
            const Raised r = raised_by(c.call);
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.function, c.function);
            EXPECT_TRUE(trace.contains(c.trace));
        }
        EXPECT_TRUE(fs.mkdir(L"efi"));
        // mkdir returns false without raising when the folder already exists; a nested folder can
        // be made once its parent exists.
        EXPECT_FALSE(fs.mkdir(L"efi"));
        EXPECT_TRUE(fs.mkdir(L"efi\\boot"));
        EXPECT_FALSE(fs.mkdir(L"efi\\boot"));
    }
    // Leaving the scope above destroyed fs and unmounted it, so the external checker and mtools
    // see the finished buffer.
    EXPECT_EQ(fsck_problems(dir, volume), "");
    EXPECT_NE(mtools_dir(dir, volume, "/efi").output.find("boot"), std::string::npos);
}

TEST(FatFile, WritesOfEverySizeArriveWhole) {
    TempDir dir;
    struct Case {
        std::size_t size;
    } const cases[] = {{0}, {1}, {512}, {4097}, {16 * MiB}, {17 * MiB + 123}};
    bytes_t volume = fat32_volume();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Seeding the pattern with the size gives each case different content, so a file left over
        // from the previous case would not compare equal.
        const bytes_t data = pattern(c.size, unsigned(c.size));
        {
            fat::fs_t fs{byte_span_t(volume)};
            fs.mount();
            auto file = fs.open(L"data.bin", fat::open_create_write);
            // write returns the number of bytes written, which must be the whole buffer however
            // large.
            EXPECT_EQ(file.write(data.data(), data.size()), data.size());
            file.close();
            file.close(); // harmless
        }
        EXPECT_EQ(fsck_problems(dir, volume), "");
        bytes_t back;
        ASSERT_TRUE(mtools_read(dir, volume, "/data.bin", back));
        EXPECT_EQ(back, data);
    }
}

TEST(FatFile, WriteAfterCloseRaises6) {
    bytes_t volume = fat32_volume();
    fat::fs_t fs{byte_span_t(volume)};
    fs.mount();
    auto file = fs.open(L"x.bin", fat::open_create_write);
    file.close();
    TraceCapture trace;
    const std::uint8_t byte = 1;
    // A write after close raises 6 without any trace line, unlike engine failures, which trace
    // first.
    const Raised r = raised_by([&] { file.write(&byte, 1); });
    EXPECT_EQ(r.code, 6u);
    EXPECT_EQ(r.function, L"fat::impl::file_t::write");
    EXPECT_TRUE(trace.lines().empty());
}

TEST(FatFile, AFullVolumeEndsTheWriteWithAnError) {
    TempDir dir;
    // A 1 MiB FAT12 volume cannot hold the 2 MiB pattern, so the write must run out of space.
    bytes_t volume = make_fat_volume(dir, "-F12", 1024);
    const bytes_t data = pattern(2 * MiB, 4);
    {
        fat::fs_t fs{byte_span_t(volume)};
        fs.mount();
        auto file = fs.open(L"big.bin", fat::open_create_write);
        TraceCapture trace;
        const Raised r = raised_by([&] { file.write(data.data(), data.size()); });
        EXPECT_EQ(r.code, 29u);
        // The raising function is fs_t::write, not file_t::write, and the code 29 differs from the
        // engine's 7 in the trace.
        EXPECT_EQ(r.function, L"fat::impl::fs_t::write");
        EXPECT_TRUE(trace.contains(engine_failure(L"fat::impl::fs_t::write", L"f_write", 7)));
        file.close(); // the file stayed open
    }
    EXPECT_EQ(fsck_problems(dir, volume), "");
    bytes_t back;
    ASSERT_TRUE(mtools_read(dir, volume, "/big.bin", back));
    // What was written before the volume filled survives as a prefix of the data, shorter than the
    // whole.
    EXPECT_LT(back.size(), data.size());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
}

TEST(FatVolume, DestroyingUnmountsAndReleasesTheNumber) {
    TempDir dir;
    bytes_t volume = fat32_volume();
    const bytes_t data = pattern(3000, 9);
    // The lambda's fs_t is destroyed on return, but the returned file keeps the volume mounted.
    fat::file_t file = [&] {
        fat::fs_t fs{byte_span_t(volume)};
        fs.mount();
        return fs.open(L"kept.bin", fat::open_create_write);
    }();
    // The open file holds the volume: it is still mounted and its number taken.
    EXPECT_EQ(file.write(data.data(), data.size()), data.size());
    EXPECT_TRUE(raised_by([] { pal::find_device(0); }).raised == false);
    file.close();
    // Closing the last file unmounts the volume and frees device 0, so the same lookup now raises.
    EXPECT_TRUE(raised_by([] { pal::find_device(0); }).raised);
    fat::fs_t next{byte_span_t(volume)};
    EXPECT_EQ(next.get()->drive_number(), 0u);
    bytes_t back;
    ASSERT_TRUE(mtools_read(dir, volume, "/kept.bin", back));
    EXPECT_EQ(back, data);
}
