/*
 * Tests resq::fat_add_file in two forms: copying a file from disk into a mounted fat::fs_t, and
 * writing bytes from memory straight into a volume span. Each test formats a 40 MiB buffer with
 * fat::create_fat32, adds files and judges the bytes with fsck.fat and mtools. In the disk form,
 * the trace lines show how the copy was split into pieces. Each mounted fs_t lives in its own
 * block, so it is destroyed before the volume is judged.
 */
#include "fat_tools.h"
#include "rescue/efi_injection.h"
#include "rescue/fat_volume.h"
#include "rescue/file_helpers.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace rescue_test;

namespace {

constexpr std::size_t MiB = 1 << 20;

// Keeps the order in which the lines were traced, so the pieces can be compared in sequence.
std::vector<std::wstring> written_lines(const TraceCapture& trace) {
    return trace.starting_with(L"resq::fat_add_file ");
}

} // namespace

TEST(FatAddFileFromDisk, CopiesIn4096BytePieces) {
    TempDir dir;
    bytes_t volume(40 * MiB);
    fat::create_fat32(byte_span_t(volume));
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    } const cases[] = {
        {0, {}}, {1, {1}}, {4095, {4095}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const bytes_t data = pattern(c.size, unsigned(c.size) + 3);
        const auto source = dir / "source.bin";
        write_bytes(source, data);
        TraceCapture trace;
        {
            fat::fs_t fs{byte_span_t(volume)};
            fs.mount();
            resq::fat_add_file(fs, wide(source), L"efi\\boot\\bootx64.efi");
        }
        std::vector<std::wstring> expected;
        for (std::size_t piece : c.pieces)
            expected.push_back(L"resq::fat_add_file " + std::to_wstring(piece) +
                               L" written to efi\\boot\\bootx64.efi");
        EXPECT_EQ(written_lines(trace), expected);
        EXPECT_EQ(fsck_problems(dir, volume), "");
        // Non-empty to start with, so the empty-file case proves the read replaced it.
        bytes_t back{1};
        ASSERT_TRUE(mtools_read(dir, volume, "/efi/boot/bootx64.efi", back));
        EXPECT_EQ(back, data);
        // The source is closed again: it can be opened exclusively.
        resq::file_handle_t again;
        EXPECT_NO_THROW(resq::open_file_read(wide(source), again));
    }
}

TEST(FatAddFileFromDisk, CreatesTheFoldersOfTheTarget) {
    TempDir dir;
    bytes_t volume(40 * MiB);
    fat::create_fat32(byte_span_t(volume));
    const auto source = dir / "source.bin";
    struct Case {
        std::wstring target;
        std::string fat_path;
        std::vector<std::string> folders; // must exist afterwards
    } const cases[] = {
        {L"plain.efi", "/plain.efi", {}},
        {L"a\\b\\c.efi", "/a/b/c.efi", {"/a", "/a/b"}},
        {L"a\\b\\d.efi", "/a/b/d.efi", {"/a/b"}}, // folders exist already
        {L"a\\e.efi", "/a/e.efi", {"/a"}},
        {L"efi\\Kestrelworks\\fde.cfg", "/efi/Kestrelworks/fde.cfg", {"/efi", "/efi/Kestrelworks"}},
        {L"x\\y\\z\\w\\deep_long_name_x64.efi", "/x/y/z/w/deep_long_name_x64.efi", {"/x/y/z/w"}},
    };
    unsigned seed = 20;
    std::vector<std::pair<std::string, bytes_t>> placed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fat_path);
        const bytes_t data = pattern(5000 + seed, seed);
        ++seed;
        write_bytes(source, data);
        TraceCapture trace;
        {
            fat::fs_t fs{byte_span_t(volume)};
            fs.mount();
            resq::fat_add_file(fs, wide(source), c.target);
        }
        // No warning line was traced while folders were made, including when they already existed.
        EXPECT_TRUE(trace.starting_with(L"W> ").empty());
        placed.emplace_back(c.fat_path, data);
        if (c.folders.empty()) { // a target without a backslash makes no folder
            // Only holds because plain.efi is the first case, when the root has no folders yet.
            EXPECT_EQ(mtools_dir(dir, volume, "/").output.find("<DIR>"), std::string::npos);
        }
        for (const auto& folder : c.folders)
            EXPECT_EQ(mtools_dir(dir, volume, folder).status, 0) << folder;
    }
    // Judged once at the end, and every file placed earlier is read back, so later adds must not
    // disturb earlier files.
    EXPECT_EQ(fsck_problems(dir, volume), "");
    for (const auto& [path, data] : placed) {
        bytes_t back;
        ASSERT_TRUE(mtools_read(dir, volume, path, back)) << path;
        EXPECT_EQ(back, data) << path;
    }
}

TEST(FatAddFileFromDisk, ASecondCopyReplacesTheFirst) {
    TempDir dir;
    bytes_t volume(40 * MiB);
    fat::create_fat32(byte_span_t(volume));
    const auto source = dir / "source.bin";
    // Sizes fall to zero and then grow, so the replacement must handle both truncating and
    // extending.
    for (std::size_t size : {std::size_t(300000), std::size_t(10), std::size_t(0), std::size_t(9000)}) {
        SCOPED_TRACE(size);
        const bytes_t data = pattern(size, unsigned(size));
        write_bytes(source, data);
        {
            fat::fs_t fs{byte_span_t(volume)};
            fs.mount();
            resq::fat_add_file(fs, wide(source), L"efi\\boot\\same.efi");
        }
        EXPECT_EQ(fsck_problems(dir, volume), "");
        bytes_t back{1};
        ASSERT_TRUE(mtools_read(dir, volume, "/efi/boot/same.efi", back));
        EXPECT_EQ(back, data);
    }
}

TEST(FatAddFileFromDisk, MissingSourceFailsBeforeTheTargetIsMade) {
    TempDir dir;
    bytes_t volume(40 * MiB);
    fat::create_fat32(byte_span_t(volume));
    {
        fat::fs_t fs{byte_span_t(volume)};
        fs.mount();
        // The error comes from opening the source, and no target file exists afterwards.
        const Raised r = raised_by([&] { resq::fat_add_file(fs, wide(dir / "absent.efi"), L"target.efi"); });
        EXPECT_EQ(r.code, 0x80070002u);
        EXPECT_EQ(r.function, L"resq::open_file_read");
    }
    bytes_t back;
    EXPECT_FALSE(mtools_read(dir, volume, "/target.efi", back));
}

TEST(FatAddFileFromMemory, NeedsTheTargetFolder) {
    TempDir dir;
    bytes_t volume(40 * MiB);
    fat::create_fat32(byte_span_t(volume));
    const bytes_t data = pattern(100, 1);
    // The memory form creates no folders, so the target's folder must already exist; a target in
    // the root works.
    const Raised r =
        raised_by([&] { resq::fat_add_file(byte_span_t(volume), L"missing\\file.bin", byte_span_t(data)); });
    EXPECT_EQ(r.code, 5u);
    EXPECT_EQ(r.function, L"fat::impl::fs_t::open");
    resq::fat_add_file(byte_span_t(volume), L"file.bin", byte_span_t(data));
    EXPECT_EQ(fsck_problems(dir, volume), "");
    bytes_t back;
    ASSERT_TRUE(mtools_read(dir, volume, "/file.bin", back));
    EXPECT_EQ(back, data);
}
