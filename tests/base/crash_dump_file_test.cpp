/*
 * Tests the crash dump file: its name, made from the program name and the tick count inside a
 * private folder under the temporary folder, and the owner-only permissions of folder and file.
 * They also check how WriteCrashDump reports each outcome as a string: the file's path on success,
 * and a formatted code or kCantCreateDumpFile otherwise. WriterScope swaps in a scripted or
 * faulting dump writer for one test.
 */
#include "base/crash_dump_file.h"

#include "base/cv_error.h"
#include "platform/last_error.h"
#include "platform/message_catalog.h"
#include "platform/process.h"

#include "../platform/fault_sites.h"
#include "seh_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using CvBase::kCantCreateDumpFile;
using sehtest::DumpFolder;

// Narrows each wide character to one byte, so it only suits the ASCII paths these tests build.
fs::path as_path(const std::wstring& text) {
    return fs::path(std::string(text.begin(), text.end()));
}

// Replaces the dump writer for one test.
class WriterScope {
public:
    // Installs the writer and keeps the one it replaced, which is restored when the scope ends.
    explicit WriterScope(CvBase::MiniDumpWriter writer) : previous_(CvBase::SetMiniDumpWriter(writer)) {}
    ~WriterScope() { CvBase::SetMiniDumpWriter(previous_); }
    WriterScope(const WriterScope&) = delete;
    WriterScope& operator=(const WriterScope&) = delete;

private:
    CvBase::MiniDumpWriter previous_;
};

// A scripted writer: what each kind writes and whether it succeeds.
struct Script {
    bool full_ok = true;
    bool normal_ok = true;
    DWORD error = ERROR_DISK_FULL;
    std::vector<platform::DumpKind> calls;
};
// The scripted writer reaches its Script through this pointer; each test sets it before installing
// the writer and clears it at the end.
Script* g_script = nullptr;

// Writes its kind's text before deciding to fail, so a refused dump leaves bytes in the file and
// the test can see whether the next dump replaces them; a failure sets the scripted last error.
bool scripted_writer(int fd, const EXCEPTION_POINTERS*, platform::DumpKind kind) {
    g_script->calls.push_back(kind);
    const bool full = kind == platform::DumpKind::FullMemory;
    const char* text = full ? "full part" : "normal";
    if (write(fd, text, std::char_traits<char>::length(text)) < 0)
        return false;
    if (!(full ? g_script->full_ok : g_script->normal_ok)) {
        SetLastError(g_script->error);
        return false;
    }
    return true;
}

// Faults reading a null pointer, so the return is never reached.
bool faulting_writer(int, const EXCEPTION_POINTERS*, platform::DumpKind) {
    fault_sites::read_null();
    return true;
}

TEST(DumpFileName, ProgramNameAndTickInThePrivateTempFolder) {
    DumpFolder folder;
    const DWORD before = static_cast<DWORD>(GetTickCount64());
    const fs::path name = as_path(CvBase::MakeDumpFileName());
    const DWORD after = static_cast<DWORD>(GetTickCount64());

    EXPECT_EQ(name.parent_path(), folder.private_folder());
    std::smatch match;
    const std::string file = name.filename().string();
    ASSERT_TRUE(std::regex_match(file, match, std::regex("base_tests-([0-9A-F]{8})\\.dmp"))) << file;
    const DWORD tick = static_cast<DWORD>(std::stoul(match[1].str(), nullptr, 16));
    // Unsigned subtraction checks before <= tick <= after across a wrap of the 32-bit counter:
    // with before 0xFFFFFFFE, tick 0 and after 1, 2 <= 3 holds.
    EXPECT_LE(tick - before, after - before); // wraps like the counter itself
    // The private folder is the user's own.
    struct stat st {};
    ASSERT_EQ(lstat(folder.private_folder().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // 0700 lets the owner alone read, write and enter the folder.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DumpFileName, ProgramWithoutExtensionKeepsItsName) {
    // The test program has no extension; a dot in a folder name must not cut it.
    DumpFolder folder;
    const fs::path dotted = folder.temp() / "with.dot";
    fs::create_directory(dotted);
    basetest::ScopedEnv env("TMPDIR", dotted.string());
    const fs::path name = as_path(CvBase::MakeDumpFileName());
    // The file sits in the private folder inside TMPDIR, so its grandparent is the dotted folder,
    // and the name still starts with the full program name.
    EXPECT_EQ(name.parent_path().parent_path(), dotted);
    EXPECT_EQ(name.filename().string().rfind("base_tests-", 0), 0u) << name;
}

TEST(WriteCrashDump, WritesAFullDumpReadableByTheOwnerOnly) {
    DumpFolder folder;
    // Even without exception pointers the dump is written as a full one, starting with its header
    // line and ending with "[end]".
    const std::wstring result = CvBase::WriteCrashDump(nullptr);
    const fs::path path = as_path(result);
    ASSERT_EQ(path.parent_path(), folder.private_folder()) << sehtest::Narrow(result);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string head = sehtest::ReadHead(path, 4096);
    EXPECT_EQ(head.rfind("CORVANE-CRASHDUMP 1\n", 0), 0u);
    EXPECT_NE(head.find("kind: full\n"), std::string::npos);
    EXPECT_EQ(sehtest::ReadTail(path, 6), "[end]\n");
}

TEST(WriteCrashDump, UnusableTempFolderCannotTakeTheFile) {
    DumpFolder folder;
    {
        basetest::ScopedEnv env("TMPDIR", (folder.temp() / "missing").string());
        EXPECT_EQ(CvBase::MakeDumpFileName(), L"");
        EXPECT_EQ(CvBase::WriteCrashDump(nullptr), kCantCreateDumpFile);
    }
    // A private folder open to others is refused rather than used.
    fs::create_directory(folder.private_folder());
    fs::permissions(folder.private_folder(), fs::perms::all);
    EXPECT_EQ(CvBase::WriteCrashDump(nullptr), kCantCreateDumpFile);
}

TEST(WriteCrashDump, MissingWriterReportsTheLoadFailureAndLeavesAnEmptyFile) {
    DumpFolder folder;
    WriterScope writer(nullptr);
    // With no writer the result is the formatted ERROR_MOD_NOT_FOUND, and the file made for the
    // dump stays empty.
    EXPECT_EQ(CvBase::WriteCrashDump(nullptr), CvBase::FormatErrorCode(ERROR_MOD_NOT_FOUND));
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder.private_folder()))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(files[0]), 0u);
}

TEST(WriteCrashDump, FaultInsideTheWriterIsReportedByItsCode) {
    DumpFolder folder;
    WriterScope writer(faulting_writer);
    EXPECT_EQ(CvBase::WriteCrashDump(nullptr), L"0xC0000005 (3221225477)");
    // The writer's guard is gone again: no translator is left on this thread.
    EXPECT_EQ(_set_se_translator(nullptr), nullptr);
}

struct RetryCase {
    const char* name;
    bool full_ok;
    bool normal_ok;
    std::vector<platform::DumpKind> calls;
    bool written;
    const char* content;
};

TEST(WriteCrashDump, RefusedFullDumpIsFollowedByOneNormalDump) {
    using K = platform::DumpKind;
    // Each case lists the kinds the writer is called with, whether a path comes back and what the
    // file ends up holding.
    const RetryCase cases[] = {
        {"full accepted", true, true, {K::FullMemory}, true, "full part"},
        {"full refused", false, true, {K::FullMemory, K::Normal}, true, "normal"},
        {"both refused", false, false, {K::FullMemory, K::Normal}, false, "normal"},
    };
    for (const RetryCase& c : cases) {
        SCOPED_TRACE(c.name);
        DumpFolder folder;
        Script script;
        script.full_ok = c.full_ok;
        script.normal_ok = c.normal_ok;
        g_script = &script;
        WriterScope writer(scripted_writer);
        const std::wstring result = CvBase::WriteCrashDump(nullptr);
        EXPECT_EQ(script.calls, c.calls);
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder.private_folder()))
            files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        if (c.written) {
            EXPECT_EQ(as_path(result), files[0]);
        } else {
            // When both kinds are refused, the result is the code the script set as last error.
            EXPECT_EQ(result, CvBase::FormatErrorCode(ERROR_DISK_FULL));
        }
        // The normal dump replaces what the refused full one left.
        EXPECT_EQ(basetest::ReadFile(files[0]), c.content);
        g_script = nullptr;
    }
}

TEST(WriteCrashDump, NameStillBeingWrittenIsNotTakenOver) {
    DumpFolder folder;
    Script script;
    g_script = &script;
    WriterScope writer(scripted_writer);
    // Hold the files of the coming ticks as writers that have not finished would, so the next
    // dump lands on a name that is taken whatever the tick.
    constexpr DWORD kTicks = 2000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Holding 2000 files needs that many descriptors, plus 64 to spare for the rest of the
    // process.
    if (files.rlim_cur < kTicks + 64)
        GTEST_SKIP() << "too few file descriptors";
    const fs::path first = as_path(CvBase::MakeDumpFileName());
    const std::string stem = first.filename().string();
    // The name ends in "-XXXXXXXX.dmp": the last 12 characters start with the eight hex digits of
    // the tick, and dropping the last 13 leaves the program-name stem.
    const DWORD start = static_cast<DWORD>(std::stoul(stem.substr(stem.size() - 12, 8), nullptr, 16));
    std::vector<int> held;
    for (DWORD k = 0; k < kTicks; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "-%08X.dmp", start + k);
        const fs::path path = first.parent_path() / (stem.substr(0, stem.size() - 13) + name);
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        ASSERT_EQ(write(fd, "first", 5), 5);
        // Each held file is written and locked exclusively, as by a writer that has not finished.
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
    }
    const std::wstring result = CvBase::WriteCrashDump(nullptr);
    const DWORD end = static_cast<DWORD>(GetTickCount64());
    // The held names only cover the ticks from start to start + 1999; a slower run could reach a
    // free name.
    ASSERT_LT(end - start, kTicks) << "the machine is too slow for the window";
    EXPECT_EQ(result, kCantCreateDumpFile);
    // No name could be taken, so the writer was never called and every held file still reads
    // "first".
    EXPECT_TRUE(script.calls.empty());
    for (const auto& entry : fs::directory_iterator(folder.private_folder()))
        EXPECT_EQ(basetest::ReadFile(entry.path()), "first") << entry.path();
    for (int fd : held)
        close(fd);
    g_script = nullptr;
}

} // namespace
