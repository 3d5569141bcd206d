/*
 * Checks what CCvTrace writes and where: the stamps and markers that ParamsMask values add in
 * front of a line, the local date and time, narrow and wide formats, code page conversion,
 * per-trace and common log files, start separators, creation rules for folders and files, and
 * preservation of the caller's last error and errno. It also checks the sinks: the exported
 * debugger function, the system debugger and standard error. Each test writes settings through
 * Configure or Enable before constructing a CCvTrace or calling Reload, since the trace takes its
 * settings at those points. CvOutputDebugString appends to DebugCapture::Exported under
 * DebugCapture's lock, and tests read that list under the same lock.
 */
#include "trace_test_support.h"

#include "platform/last_error.h"
#include "platform/process.h"

#include <cerrno>
#include <ctime>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace basetest;

// The tests' stand-in for a program that routes its own debugger output.
extern "C" void CvOutputDebugString(const char* text) {
    std::lock_guard guard(DebugCapture::Lock());
    DebugCapture::Exported().push_back(text);
}

namespace {

class TraceOutput : public TraceTest {
protected:
    // EnableMask 0x1F switches on levels 1, 2, 4, 8 and 16, so only the ParamsMask value decides
    // what a test sees; more adds extra registry values.
    void Enable(DWORD params, const std::string& more = "") {
        Configure(Dword("EnableMask", 0x1F) + Dword("ParamsMask", params) + more);
    }
};

// Uppercase hex without leading zeros, matching the process and thread ids in the trace's stamp.
std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%X", value);
    return text;
}

TEST_F(TraceOutput, StampsAndMarkersInOrder) {
    const std::string pid_tid = "\\[" + Hex(GetCurrentProcessId()) + ":" + Hex(GetCurrentThreadId()) + "\\] ";
    struct Case {
        DWORD params;
        unsigned level;
        std::string pattern;
    };
    // Stamps appear in a fixed order: date, time, milliseconds, trace name, an 8-digit hex value,
    // then process:thread; level 4 lines get "W> ", level 8 "E> ", and levels 1 and 2 no marker.
    const Case cases[] = {
        {0x3001, 4, R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\dW> text 42\r\n)"},
        {0x1001, 8, R"(\d\d:\d\d:\d\dE> text 42\r\n)"},
        {0x1401, 1, R"(\d\d:\d\d:\d\d\.\d{3}text 42\r\n)"},
        {0x0401, 2, R"(text 42\r\n)"},
        {0x8001, 1, R"(\[CvTestA\] text 42\r\n)"},
        {0x4001, 1, R"(\[[0-9A-F]{8}\] text 42\r\n)"},
        {0x0801, 4, pid_tid + "W> text 42\r\n"},
        {0xFC01, 4,
         R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\[CvTestA\] \[[0-9A-F]{8}\] )" + pid_tid +
             "W> text 42\r\n"},
    };
    for (const Case& c : cases) {
        // Without the start value, building a new trace empties the file, so each case sees only
        // its own line.
        Enable(c.params);
        CvBase::CCvTrace trace(L"CvTestA");
        trace.Trace(c.level, L"%s %d", L"text", 42);
        const std::string log = Log("CvTestA.log");
        EXPECT_TRUE(std::regex_match(log, std::regex(c.pattern))) << std::hex << c.params << ": " << log;
    }
}

TEST_F(TraceOutput, DateAndTimeAreTheLocalClock) {
    Enable(0x3001);
    CvBase::CCvTrace trace(L"CvTestA");
    const std::time_t before = std::time(nullptr);
    trace.Trace(1, L"x");
    // time() reads a coarse clock that can trail the one the trace reads by a tick, so the
    // line may already show the next second.
    const std::time_t after = std::time(nullptr) + 1;
    const std::string log = Log("CvTestA.log");
    bool matched = false;
    for (std::time_t t = before; t <= after; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char expected[32];
        // The traced text "x" at level 1 has no marker, so it follows the seconds directly.
        std::strftime(expected, sizeof(expected), "%d.%m.%Y %H:%M:%Sx\r\n", &local);
        matched = matched || log == expected;
    }
    EXPECT_TRUE(matched) << log;
}

TEST_F(TraceOutput, NarrowFormatUsesNarrowStrings) {
    Enable(0x1);
    CvBase::CCvTrace trace(L"CvTestA");
    // In the narrow form %s takes a narrow string and %S a wide one.
    trace.Trace(1, "narrow %s %S %d", "a", L"b", 7);
    EXPECT_EQ(Log("CvTestA.log"), "narrow a b 7\r\n");
}

TEST_F(TraceOutput, TextIsWrittenInCodePage1251) {
    Enable(0x1);
    CvBase::CCvTrace trace(L"CvTestA");
    // Output is converted to code page 1251, and a character that code page cannot hold becomes
    // '?'.
    trace.Trace(1, L"%s", L"Привет \u4E2D!");
    EXPECT_EQ(Log("CvTestA.log"), "\xCF\xF0\xE8\xE2\xE5\xF2 ?!\r\n");
}

TEST_F(TraceOutput, NothingForDisabledLevelsOrEmptyFormats) {
    Configure(Dword("EnableMask", 0x4) + Dword("ParamsMask", 0x1));
    CvBase::CCvTrace trace(L"CvTestA");
    // Levels 1 and 8 are disabled and the empty and null formats print nothing, so the file stays
    // empty until the level 4 line.
    trace.Trace(1, L"info");
    trace.Trace(4, L"");
    trace.Trace(4, static_cast<const wchar_t*>(nullptr));
    trace.Trace(8, "error");
    EXPECT_EQ(Log("CvTestA.log"), "");
    trace.Trace(4, L"warning");
    EXPECT_EQ(Log("CvTestA.log"), "W> warning\r\n");
}

TEST_F(TraceOutput, CommonFileCarriesTheNameOfEachTrace) {
    // The common file is CvTrace.log and each line carries the trace's name even though ParamsMask
    // lacks the name stamp; no per-trace file is made.
    Configure(Dword("EnableMask", 1) + Dword("ParamsMask", 1) + Dword("CommonFileFlag", 1));
    CvBase::CCvTrace a(L"CvTestA");
    CvBase::CCvTrace b(L"CvTestB");
    a.Trace(1, L"from a");
    b.Trace(1, L"from b");
    EXPECT_EQ(Log("CvTrace.log"), "[CvTestA] from a\r\n[CvTestB] from b\r\n");
    EXPECT_FALSE(std::filesystem::exists(logs_.path() / "CvTestA.log"));
}

TEST_F(TraceOutput, StartEmptiesTheFileOrAppendsASeparator) {
    // 2 + 68 + 4 = 74 characters: CRLF, 68 stars, and two CRLFs.
    const std::string separator = "\r\n" + std::string(68, '*') + "\r\n\r\n";
    ASSERT_EQ(separator.size(), 74u);
    WriteFile(logs_.path() / "CvTestA.log", "earlier\r\n");
    // With 0x101, starting the trace appends the separator to the existing text, and Reload counts
    // as a new start and appends another.
    Enable(0x101);
    CvBase::CCvTrace trace(L"CvTestA");
    EXPECT_EQ(Log("CvTestA.log"), "earlier\r\n" + separator);
    trace.Trace(1, L"line");
    ASSERT_TRUE(trace.Reload());
    EXPECT_EQ(Log("CvTestA.log"), "earlier\r\n" + separator + "line\r\n" + separator);

    Enable(0x1);
    // Without 0x100, a reload empties the file.
    ASSERT_TRUE(trace.Reload());
    EXPECT_EQ(Log("CvTestA.log"), "");

    // A shared file is neither emptied nor marked.
    WriteFile(logs_.path() / "CvTrace.log", "other\r\n");
    Enable(0x101, Dword("CommonFileFlag", 1));
    ASSERT_TRUE(trace.Reload());
    EXPECT_EQ(Log("CvTrace.log"), "other\r\n");
}

TEST_F(TraceOutput, MissingFoldersAreCreatedPrivate) {
    const std::filesystem::path folder = logs_.path() / "a" / "b";
    registry_.Write(TraceRegistry(Dword("EnableMask", 1) + Dword("ParamsMask", 0x1) +
                                  String("TracePath", folder.string())));
    CvBase::CCvTrace trace(L"CvTestA");
    // The folders are removed after construction, so the write itself has to recreate them.
    std::filesystem::remove_all(logs_.path() / "a");
    trace.Trace(1, L"deep");
    EXPECT_EQ(ReadFile(folder / "CvTestA.log"), "deep\r\n");
    struct stat st {};
    ASSERT_EQ(stat((logs_.path() / "a").c_str(), &st), 0);
    // Only the top folder created, "a", is checked for owner-only access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder / "CvTestA.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceOutput, PlantedLinksAreNotWrittenThrough) {
    const std::filesystem::path victim = logs_.path() / "victim";
    WriteFile(victim, "keep");
    // One log name is a symbolic link and the other a hard link to the same file; neither write
    // may reach it.
    std::filesystem::create_symlink(victim, logs_.path() / "CvTestA.log");
    std::filesystem::create_hard_link(victim, logs_.path() / "CvTestB.log");
    Enable(0x1);
    CvBase::CCvTrace a(L"CvTestA");
    CvBase::CCvTrace b(L"CvTestB");
    a.Trace(1, L"through a symlink");
    b.Trace(1, L"through a hard link");
    EXPECT_EQ(ReadFile(victim), "keep");
}

TEST_F(TraceOutput, LastErrorAndErrnoAreKept) {
    // A log that cannot be written fails inside, where errors are set.
    registry_.Write(TraceRegistry(Dword("EnableMask", 1) + Dword("ParamsMask", 1) +
                                  String("TracePath", "/proc/no/such/folder")));
    CvBase::CCvTrace failing(L"CvTestA");
    SetLastError(1234);
    errno = EDOM;
    // Reload returns true because settings were found, even though the log folder cannot be
    // created.
    EXPECT_TRUE(failing.Reload());
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(errno, EDOM);

    Enable(0x1);
    CvBase::CCvTrace working(L"CvTestB");
    for (CvBase::CCvTrace* trace : {&failing, &working}) {
        SetLastError(1234);
        errno = EDOM;
        trace->Trace(1, L"line");
        trace->Trace(1, "line");
        trace->TraceDump(1, L"dump", "ab", 2, 0);
        EXPECT_EQ(GetLastError(), 1234u);
        EXPECT_EQ(errno, EDOM);
    }
    EXPECT_EQ(Log("CvTestB.log"), "line\r\nline\r\ndump\r\n 00: 61 62\r\n\r\n");
}

TEST_F(TraceOutput, DebuggerSinkUsesTheExportedFunction) {
    // 0x8 alone sends lines only to the exported function: nothing goes to the system debugger and
    // no log file is made.
    Enable(0x8);
    CvBase::CCvTrace trace(L"CvTestA");
    trace.Trace(4, L"to the debugger");
    std::lock_guard guard(DebugCapture::Lock());
    EXPECT_EQ(DebugCapture::Exported(), std::vector<std::string>{"W> to the debugger\r\n"});
    EXPECT_TRUE(DebugCapture::System().empty());
    EXPECT_FALSE(std::filesystem::exists(logs_.path() / "CvTestA.log"));
}

TEST_F(TraceOutput, BreakLevelAlwaysReachesTheSystemDebugger) {
    const std::string notice = "W> A break is requested after last output, but ommitted in release.\n";
    // With 0x2 alone the trace counts as enabled; the level 1 line goes nowhere, while level 16
    // reaches the system debugger followed by the notice line.
    Enable(0x2);
    CvBase::CCvTrace trace(L"CvTestA");
    ASSERT_TRUE(trace.IsEnabled());
    trace.Trace(1, L"no sink");
    trace.Trace(16, L"stop here");
    std::lock_guard guard(DebugCapture::Lock());
    EXPECT_EQ(DebugCapture::System(), (std::vector<std::string>{"stop here\r\n", notice}));
    EXPECT_TRUE(DebugCapture::Exported().empty());
}

TEST_F(TraceOutput, ConsoleSinkIsStandardError) {
    // 0x10 sends lines to standard error; after a reload with 0x1 only the file gets them.
    Enable(0x10);
    CvBase::CCvTrace trace(L"CvTestA");
    ::testing::internal::CaptureStderr();
    trace.Trace(8, L"on the console");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "E> on the console\r\n");

    Enable(0x1);
    ASSERT_TRUE(trace.Reload());
    ::testing::internal::CaptureStderr();
    trace.Trace(8, L"in the file only");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
