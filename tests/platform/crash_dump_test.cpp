/*
 * Tests platform::write_process_dump by writing dumps into a fresh temporary folder for each test
 * and reading them back with a small parser. A dump is read as text header lines, then binary
 * blocks, each introduced by a "[stack 0x... size]" or "[memory 0x... size]" line, and finally an
 * "[end]" line. The first test raises a real null read from fault_sites under an installed
 * translator, so the writer sees the live fault context. The other tests call the writer with no
 * fault, on a read-only descriptor, on an invalid one and on /dev/full, and check the result and
 * the last error it leaves.
 */
#include "platform/crash_dump.h"

#include "platform/last_error.h"

#include "fault_sites.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// One binary block: the kind word from its header, its start address, and exactly the number of
// bytes the header declared.
struct Block {
    std::string kind;
    std::uint64_t start;
    std::string data;
};

// The dump read back: the text up to the first block, the blocks, and whether "[end]" closed it.
struct ParsedDump {
    std::string text;
    std::vector<Block> blocks;
    bool complete = false;
    std::string error;
};

// Walks the dump line by line, but a block header makes it take the declared number of raw bytes
// at once, so block data may hold newlines or "[end]" without being misread. For "[stack
// 0x7ffc0000 4096]" it stores kind "stack", start 0x7ffc0000 and the next 4096 bytes, and then
// expects a newline right after them. Plain lines count as text only before the first block. A
// short block or a missing "[end]" sets error, and a last line with no newline counts as missing.
ParsedDump parse(const std::string& bytes) {
    ParsedDump dump;
    std::size_t pos = 0;
    // Yields only lines closed by '\n', and moves pos past that newline.
    auto next_line = [&](std::string& line) {
        const std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos)
            return false;
        line = bytes.substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    std::string line;
    while (next_line(line)) {
        char kind[16];
        unsigned long long start = 0, size = 0;
        // rfind at position 0 is a prefix test. The %15s conversion stops at the space, so kind
        // holds "stack" or "memory" and stays within its 16 bytes.
        if ((line.rfind("[stack 0x", 0) == 0 || line.rfind("[memory 0x", 0) == 0) &&
            std::sscanf(line.c_str(), "[%15s 0x%llx %llu]", kind, &start, &size) == 3) {
            // The byte at pos + size must be the newline that closes the block; the + 1 keeps that
            // index inside the string.
            if (pos + size + 1 > bytes.size() || bytes[pos + size] != '\n') {
                dump.error = "block runs past the end: " + line;
                return dump;
            }
            dump.blocks.push_back({kind, start, bytes.substr(pos, size)});
            pos += size + 1;
        } else if (line == "[end]") {
            // The dump is complete only when "[end]" is the very last line, with no bytes after
            // it.
            dump.complete = pos == bytes.size();
            return dump;
        } else if (dump.blocks.empty()) {
            dump.text += line + "\n";
        }
    }
    dump.error = "no [end]";
    return dump;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Sizes the string from the file size and reads in binary mode, so NUL and CR bytes survive
    // unchanged.
    std::string bytes(fs::file_size(path), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

std::string hex16(std::uint64_t value) {
    char text[32];
    // The fixed address form the dump uses: for example, 0x1000 becomes "0x0000000000001000".
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
    return text;
}

class CrashDump : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created folder's name.
    // A failed ASSERT here skips the test body.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "crash-dump-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

// Writes both kinds of dump from inside the translator, where the fault's context is alive,
// then leaves the fault as an exception.
struct DumpRequest {
    fs::path normal;
    fs::path full;
    bool normal_ok = false;
    bool full_ok = false;
};
// The translator takes no user argument, so the test hands it the request through this per-thread
// pointer, which must be set before the fault.
thread_local DumpRequest* t_request = nullptr;

// Opens each file, passes the fault's pointers to the writer, and records success only when both
// the open and the write succeed; an opened descriptor is always closed. Throwing int turns the
// fault into the C++ exception that EXPECT_THROW waits for.
void dumping_translator(unsigned, EXCEPTION_POINTERS* pointers) {
    auto write = [&](const fs::path& path, platform::DumpKind kind) {
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && platform::write_process_dump(fd, pointers, kind);
        if (fd >= 0)
            close(fd);
        return ok;
    };
    t_request->normal_ok = write(t_request->normal, platform::DumpKind::Normal);
    t_request->full_ok = write(t_request->full, platform::DumpKind::FullMemory);
    throw 1;
}

constexpr std::uint64_t kStackCanary = 0x5AFEC0DE1234ABCDull;

// noinline gives the canary its own frame below the caller, and volatile keeps it in memory. The
// add after the fault keeps it alive across the call, so its bytes must appear in the dumped
// stack.
[[gnu::noinline]] void fault_below_canary() {
    volatile std::uint64_t canary = kStackCanary;
    fault_sites::read_null();
    canary = canary + 1;
}

TEST_F(CrashDump, HoldsTheFaultItsStackAndForFullTheHeap) {
    // Heap bytes that exist nowhere else: a full dump must carry them, a normal one must not.
    std::vector<unsigned char> heap(64 * 1024);
    // Each byte is the top byte of a linear congruential state, giving 64 KiB of bytes that the
    // test does not place anywhere else.
    std::uint32_t x = 0x9E3779B9u;
    for (auto& byte : heap) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<unsigned char>(x >> 24);
    }
    // 64 bytes taken from offset 1000 serve as the probe searched for in the dumps.
    const std::string heap_probe(reinterpret_cast<const char*>(heap.data()) + 1000, 64);

    DumpRequest request{folder_ / "normal.dump", folder_ / "full.dump"};
    t_request = &request;
    // The previous translator is put back right after the fault, so later tests keep their own
    // handling.
    const auto previous = _set_se_translator(dumping_translator);
    EXPECT_THROW(fault_below_canary(), int);
    _set_se_translator(previous);
    ASSERT_TRUE(request.normal_ok);
    ASSERT_TRUE(request.full_ok);

    // The canary's bytes in memory order, as they lie in the frame of fault_sites' caller.
    const std::string canary(reinterpret_cast<const char*>(&kStackCanary), sizeof kStackCanary);
    for (const fs::path& path : {request.normal, request.full}) {
        SCOPED_TRACE(path.filename().string());
        const ParsedDump dump = parse(read_all(path));
        ASSERT_TRUE(dump.complete) << dump.error;
        EXPECT_EQ(dump.text.rfind("CORVANE-CRASHDUMP 1\n", 0), 0u);
        EXPECT_NE(dump.text.find("pid: " + std::to_string(getpid()) + "\n"), std::string::npos);
        EXPECT_NE(dump.text.find("signal: 11\n"), std::string::npos);
        EXPECT_NE(dump.text.find("exception-code: 0xC0000005\n"), std::string::npos);
        // fault_sites::read_from stores the address of its faulting load in site, so the reported
        // address and the saved rip must both equal it.
        EXPECT_NE(dump.text.find("exception-address: " + hex16(fault_sites::site) + "\n"), std::string::npos);
        EXPECT_NE(dump.text.find("\nrip " + hex16(fault_sites::site) + "\n"), std::string::npos);
        EXPECT_NE(dump.text.find("[backtrace]\n"), std::string::npos);
        EXPECT_NE(dump.text.find("[maps]\n"), std::string::npos);
        // The text ends at the first block header, so this "[stack]" can only come from the copied
        // memory map.
        EXPECT_NE(dump.text.find("[stack]"), std::string::npos) << "the maps copy names the main stack";
        ASSERT_FALSE(dump.blocks.empty());
        // The first block must be the stack of the thread that faulted.
        EXPECT_EQ(dump.blocks[0].kind, "stack");
        EXPECT_NE(dump.blocks[0].data.find(canary), std::string::npos);
    }

    // Parses the file again and searches only memory blocks for the heap probe.
    auto holds_heap = [&](const fs::path& path) {
        for (const Block& block : parse(read_all(path)).blocks)
            if (block.kind == "memory" && block.data.find(heap_probe) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(holds_heap(request.full));
    EXPECT_FALSE(holds_heap(request.normal));
    EXPECT_NE(read_all(request.full).find("kind: full\n"), std::string::npos);
    EXPECT_NE(read_all(request.normal).find("kind: normal\n"), std::string::npos);
}

// With null pointers the writer has no fault to report. It writes no exception fields and no
// register section, and exactly one block: the calling thread's stack.
TEST_F(CrashDump, WithoutFaultDescribesTheCallingThread) {
    const fs::path path = folder_ / "plain.dump";
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(platform::write_process_dump(fd, nullptr, platform::DumpKind::Normal));
    close(fd);
    const ParsedDump dump = parse(read_all(path));
    ASSERT_TRUE(dump.complete) << dump.error;
    EXPECT_EQ(dump.text.find("exception-code"), std::string::npos);
    EXPECT_EQ(dump.text.find("[registers]"), std::string::npos);
    ASSERT_EQ(dump.blocks.size(), 1u);
    EXPECT_EQ(dump.blocks[0].kind, "stack");
}

// The descriptor is open for reading only, so the write fails. SetLastError(0) beforehand shows
// that the writer set the mapped EBADF code itself, and that code must not be zero. A descriptor
// of -1 must give the same code.
TEST_F(CrashDump, WriteFailureSetsTheLastError) {
    const fs::path path = folder_ / "read-only.dump";
    { std::ofstream(path) << "x"; }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    SetLastError(0);
    EXPECT_FALSE(platform::write_process_dump(fd, nullptr, platform::DumpKind::FullMemory));
    EXPECT_EQ(GetLastError(), platform::win32_from_errno(EBADF));
    EXPECT_NE(GetLastError(), 0u);
    close(fd);

    EXPECT_FALSE(platform::write_process_dump(-1, nullptr, platform::DumpKind::Normal));
    EXPECT_EQ(GetLastError(), platform::win32_from_errno(EBADF));
}

TEST_F(CrashDump, FullDumpStopsAtTheDeviceLimit) {
    // /dev/full refuses every byte: the writer must give up, not spin.
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        GTEST_SKIP() << "no /dev/full";
    // The writer must return false and leave the code mapped from ENOSPC as the last error.
    EXPECT_FALSE(platform::write_process_dump(fd, nullptr, platform::DumpKind::FullMemory));
    EXPECT_EQ(GetLastError(), platform::win32_from_errno(ENOSPC));
    close(fd);
}

} // namespace
