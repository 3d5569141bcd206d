/*
 * Tests file helpers that write, read and size files by wide path and raise errors naming the
 * failing function, tracing the call and path. write_file replaces a file in pieces, creates it
 * owner-only and refuses symbolic links. read_file either fills a vector with a whole file or
 * reads chunk by chunk through an open file_handle_t. A held handle makes later opens of the same
 * file fail, both within this process and from another one, so tests reset handles before
 * reopening.
 */
#include "rescue/file_helpers.h"
#include "support.h"
#include "write_recorder.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rescue_test;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MiB = 1 << 20;

// Builds the expected trace line, e.g. (L"resq::open_file_read", path, 0x80070002) gives "W>
// resq::open_file_read CreateFile(<path>), 0x80070002".
std::wstring open_failure(const wchar_t* function, const fs::path& path, DWORD code) {
    wchar_t hex[16];
    swprintf(hex, 16, L"0x%08X", code);
    return L"W> " + std::wstring(function) + L" CreateFile(" + wide(path) + L"), " + hex;
}

} // namespace

TEST(FileHelpers, WholeFileRoundTrip) {
    TempDir dir;
    for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(4096), std::size_t(3 * MiB + 7)}) {
        SCOPED_TRACE(size);
        const bytes_t data = pattern(size, unsigned(size));
        const auto path = dir / "data.bin";
        resq::write_file(wide(path), data.data(), data.size());
        EXPECT_EQ(read_bytes(path), data);
        // back starts non-empty so the check shows read_file replaces its contents rather than
        // appending to them.
        std::vector<std::uint8_t> back{1, 2, 3};
        resq::read_file(wide(path), back);
        EXPECT_EQ(back, data);
    }
}

TEST(FileHelpers, WritesInPiecesOfAtMost16MiB) {
    TempDir dir;
    struct Case {
        std::size_t size;
        std::vector<std::size_t> writes;
    } const cases[] = {
        {0, {}},
        {1, {1}},
        {16 * MiB - 1, {16 * MiB - 1}},
        {16 * MiB, {16 * MiB}},
        {16 * MiB + 1, {16 * MiB, 1}},
        {40 * MiB, {16 * MiB, 16 * MiB, 8 * MiB}},
    };
    // WriteRecorder captures the byte count of each write call while it lives; 40 MiB splits as 16
    // + 16 + 8 MiB, and an empty file needs no write call at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const bytes_t data = pattern(c.size, 7);
        const auto path = dir / "chunks.bin";
        write_bytes(path, bytes_t(100, 0xAA)); // replaced, not overwritten in place
        {
            WriteRecorder recorder;
            resq::write_file(wide(path), data.data(), data.size());
            EXPECT_EQ(recorder.sizes(), c.writes);
        }
        EXPECT_EQ(read_bytes(path), data);
    }
}

TEST(FileHelpers, NewFilesAreOwnerOnlyAndLinksAreNotFollowed) {
    TempDir dir;
    const auto path = dir / "image.bin";
    const std::uint8_t byte = 1;
    resq::write_file(wide(path), &byte, 1);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Only the permission bits are compared; 0600 lets just the owner read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto victim = dir / "victim";
    write_bytes(victim, {9, 9, 9});
    const auto link = dir / "link";
    fs::create_symlink(victim, link);
    // Writing through a link raises from open_file_write and leaves the target's bytes unchanged.
    const Raised r = raised_by([&] { resq::write_file(wide(link), &byte, 1); });
    EXPECT_TRUE(r.raised);
    EXPECT_EQ(r.function, L"resq::open_file_write");
    EXPECT_EQ(read_bytes(victim), (bytes_t{9, 9, 9}));
}

TEST(FileHelpers, OpenFailuresNameTheCallAndThePath) {
    TempDir dir;
    const auto existing = dir / "held.bin";
    write_bytes(existing, {1, 2, 3});
    fs::create_directory(dir / "folder");
    resq::file_handle_t held;
    // held stays open through the cases so that the last two find the file in use.
    resq::open_file_read(wide(existing), held);

    struct Case {
        const char* what;
        fs::path path;
        bool write;
        DWORD code;
    } const cases[] = {
        {"missing file", dir / "missing.bin", false, 0x80070002},
        {"missing folder", dir / "nowhere" / "x.bin", false, 0x80070002},
        {"missing folder for writing", dir / "nowhere" / "x.bin", true, 0x80070002},
        {"name too long", dir / std::string(300, 'n'), false, 0x800700CE},
        {"a folder", dir / "folder", false, 0x80070005},
        {"file held open, read", existing, false, 0x80070020},
        {"file held open, write", existing, true, 0x80070020},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace;
        const wchar_t* function = c.write ? L"resq::open_file_write" : L"resq::open_file_read";
        const Raised r = raised_by([&] {
            resq::file_handle_t file;
            if (c.write)
                resq::open_file_write(wide(c.path), file);
            else
                resq::open_file_read(wide(c.path), file);
        });
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.function, function);
        // The line count is printed when the expected line is missing.
        EXPECT_TRUE(trace.contains(open_failure(function, c.path, c.code))) << trace.lines().size();
    }
    // The held file kept its contents through the refused open for writing.
    EXPECT_EQ(read_bytes(existing), (bytes_t{1, 2, 3}));
    // Dropping the handle ends the hold, so the file opens again.
    held.reset();
    resq::file_handle_t again;
    EXPECT_NO_THROW(resq::open_file_read(wide(existing), again));
}

TEST(FileHelpers, ReadOfAMissingFileRaisesTheOpenError) {
    TempDir dir;
    std::vector<std::uint8_t> data{7};
    const Raised r = raised_by([&] { resq::read_file(wide(dir / "none"), data); });
    EXPECT_EQ(r.code, 0x80070002u);
    EXPECT_EQ(r.function, L"resq::open_file_read");
}

TEST(FileHelpers, SizesBeyond32Bits) {
    TempDir dir;
    struct Case {
        std::uint64_t size;
        const wchar_t* trace; // whole-file read failure, null when it succeeds
    } const cases[] = {
        {0xFFFFFFFFull, nullptr}, // the low half really is all ones
        {0x100000000ull, L"W> resq::read_file Data size: 0, read: 0"},
        {0x100000005ull, L"W> resq::read_file Data size: 5, read: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto path = dir / "sparse.bin";
        { std::ofstream create(path); }
        // truncate extends the empty file to the size without writing data, so multi-gigabyte
        // files cost nothing.
        ASSERT_EQ(truncate(path.c_str(), off_t(c.size)), 0);
        resq::file_handle_t file;
        resq::open_file_read(wide(path), file);
        // file_size reports the full 64-bit size, not only its low half.
        EXPECT_EQ(resq::file_size(wide(path), file), c.size);
        // The handle is released first so that read_file can open the file itself.
        file.reset();
        // The 0xFFFFFFFF case only checks the size; the larger ones expect read_file to fail with
        // a trace giving the low 32 bits, e.g. 0x100000005 gives "Data size: 5".
        if (c.trace) {
            TraceCapture trace;
            std::vector<std::uint8_t> data;
            const Raised r = raised_by([&] { resq::read_file(wide(path), data); });
            EXPECT_EQ(r.code, 0x8007000Du);
            EXPECT_EQ(r.function, L"resq::read_file");
            EXPECT_TRUE(trace.contains(c.trace));
        }
        fs::remove(path);
    }
}

TEST(FileHelpers, ChunkReadsStopAtTheEnd) {
    TempDir dir;
    const auto path = dir / "ten.bin";
    const bytes_t data = pattern(10000, 3);
    write_bytes(path, data);
    resq::file_handle_t file;
    resq::open_file_read(wide(path), file);
    std::uint8_t buffer[4096];
    bytes_t back;
    // 10000 bytes arrive as 4096 + 4096 + 1808, and a read at the end returns 0.
    for (std::uint32_t expected : {4096u, 4096u, 1808u, 0u}) {
        const std::uint32_t n = resq::read_file(wide(path), file, buffer, sizeof buffer);
        EXPECT_EQ(n, expected);
        back.insert(back.end(), buffer, buffer + n);
    }
    EXPECT_EQ(back, data);
}

TEST(FileHelpers, AFullDiskEndsTheWriteWithItsError) {
    // /dev/full takes nothing.
    TraceCapture trace;
    const bytes_t data(1000, 1);
    const Raised r = raised_by([&] { resq::write_file(L"/dev/full", data.data(), data.size()); });
    EXPECT_EQ(r.code, 0x80070070u);
    EXPECT_EQ(r.function, L"resq::write_file");
    EXPECT_TRUE(trace.contains(L"W> resq::write_file WriteFile(/dev/full), 0x80070070"));
}

TEST(FileHelpers, AFileAnotherProcessHoldsCannotBeOpened) {
    TempDir dir;
    const auto path = dir / "held-elsewhere.bin";
    write_bytes(path, {4, 5, 6});
    // ready tells the parent that the child holds the file; when the parent closes release's write
    // end, the child's read returns 0 and the child exits.
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The child drops its own copy of release's write end; otherwise its read would never see
        // end of file.
        close(release[1]);
        resq::file_handle_t file;
        try {
            resq::open_file_read(wide(path), file);
        } catch (CvBase::CCvError&) {
            // Exit status 2 marks that the child could not open the file and 1 a pipe failure;
            // only 0 passes the final check.
            _exit(2);
        }
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1)
            _exit(1);
        // Holds the file until the parent closes its end.
        if (::read(release[0], &byte, 1) != 0)
            _exit(1);
        _exit(0);
    }
    close(ready[1]);
    // The parent closes the ends it does not use, leaving itself the only writer on release.
    close(release[0]);
    char byte = 0;
    // Blocks until the child holds the file open.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    TraceCapture trace;
    resq::file_handle_t file;
    const Raised r = raised_by([&] { resq::open_file_read(wide(path), file); });
    EXPECT_EQ(r.code, 0x80070020u);
    EXPECT_TRUE(trace.contains(open_failure(L"resq::open_file_read", path, 0x80070020)));
    // Closing the write end lets the child exit; waiting for it makes sure its handle is gone
    // before the final open.
    close(release[1]);
    close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NO_THROW(resq::open_file_read(wide(path), file));
}
