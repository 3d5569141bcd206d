/*
 * Provokes real faults through the fault_sites helpers while a CSehCatcher scope is open, and
 * checks that each one comes out as a CCvError with the expected code, dump entries and crash dump
 * file; it then checks how CRTLTranslator swaps and restores the runtime's handlers. run_in_scope
 * is the shared path: it opens a catcher, runs one provoking function, copies what the caught
 * error carries into a CaughtError, and resets the float traps before returning. Every fault test
 * creates a DumpFolder first, because the dump file lands in its private folder and the path check
 * compares against it. The parameterised suite runs every fault both on the test's own thread and
 * on a newly started one.
 */
#include "base/seh_catcher.h"

#include "base/crash_dump_file.h"
#include "base/cv_error.h"
#include "platform/seh.h"

#include "../platform/fault_sites.h"
#include "seh_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using CvBase::CCvError;
using CvBase::CRTLTranslator;
using CvBase::CSehCatcher;

using sehtest::DumpFolder;
using sehtest::EntryOf;
using sehtest::kAddressSanitizer;

// Holds plain copies of what a caught CCvError reported, so the values outlive the catcher scope
// and the thread that produced them; when provoke returns normally, caught stays false and other
// holds "no fault" for the assertion message.
struct CaughtError {
    bool caught = false;
    DWORD code = 0;
    std::wstring description;
    std::wstring dump;
    std::wstring dump_file;
    // Keys from the fixed list in run_in_scope that the dump actually contains, kept in that
    // list's order, so comparing against an expected vector checks order as well as presence.
    std::vector<std::wstring> keys;
    std::string other;
};

CaughtError run_in_scope(void (*provoke)()) {
    CaughtError result;
    // The catcher is built before the try and lives until the function returns, so translation is
    // in force while provoke runs and while the error is read.
    CSehCatcher scope;
    try {
        provoke();
        result.other = "no fault";
    } catch (CCvError& error) {
        result.caught = true;
        result.code = error.GetCode();
        result.description = error.GetDescription();
        // Read from the dump text through EntryOf, so this is "(none)" when the error wrote no
        // dump file entry.
        result.dump_file = EntryOf(error, L"MiniDumpFile");
        result.dump = error.GetDump();
        // EntryOf answers "(none)" for an absent key, so only the entries the dump really has are
        // recorded.
        for (const wchar_t* key :
             {L"Code", L"DebugInfo", L"Description", L"File", L"Function", L"Line", L"MiniDumpFile"})
            if (EntryOf(error, key) != L"(none)")
                result.keys.push_back(key);
    }
    // Reached on both the caught and the returned path, before the catcher goes out of scope, so
    // no trap armed by one case carries over into the next.
    fault_sites::reset_float_traps();
    return result;
}

// Wraps the two-step call so it fits the plain void() signature that FaultCase::provoke expects.
void write_read_only() {
    fault_sites::write_to(fault_sites::read_only_page());
}
void execute_data() {
    fault_sites::execute(fault_sites::non_executable_page());
}

// One row of the parameter table; access_text 0 skips the description check, since only
// memory-access faults give one.
struct FaultCase {
    const char* name;
    void (*provoke)();
    DWORD code;
    DWORD access_text; // the text expected in the access violation's description, else 0
};

// The three memory-access faults share one code and differ only in the access text; every other
// fault expects a code of its own and no access text.
const FaultCase kCases[] = {
    {"NullRead", fault_sites::read_null, 0xE6060005, 0xE6060004},
    {"ReadOnlyWrite", write_read_only, 0xE6060005, 0xE6060003},
    {"ExecuteData", execute_data, 0xE6060005, 0xE6060003},
    {"IntegerDivideByZero", fault_sites::integer_divide_by_zero, 0xE6060012, 0},
    {"FloatUnderflow", fault_sites::float_underflow, 0xE606000F, 0},
    {"IllegalInstruction", fault_sites::illegal_instruction, 0xE6060010, 0},
    {"Breakpoint", fault_sites::breakpoint, 0xE6060007, 0},
    {"StackOverflow", fault_sites::overflow_stack, 0xE6060018, 0},
    {"TruncatedFileMapping", fault_sites::bus_error, 0xE6060011, 0},
};

enum class Where { MainThread, SecondThread };

// gtest finds these overloads and uses them to print parameters by name instead of as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(Where where, std::ostream* os) {
    *os << (where == Where::MainThread ? "main thread" : "second thread");
}

class SehCatcherFault : public testing::TestWithParam<std::tuple<FaultCase, Where>> {};

TEST_P(SehCatcherFault, BecomesErrorWithCrashDump) {
    const auto& [c, where] = GetParam();
    DumpFolder folder;
    CaughtError result;
    // On the second thread the lambda writes result by reference, and result is read only after
    // join returns, so no further synchronisation is needed.
    if (where == Where::MainThread)
        result = run_in_scope(c.provoke);
    else
        std::thread([&] { result = run_in_scope(c.provoke); }).join();

    ASSERT_TRUE(result.caught) << result.other;
    EXPECT_EQ(result.code, c.code);
    // A fault has no raise site: its only entries are these (and the dump itself).
    EXPECT_EQ(result.keys, (std::vector<std::wstring>{L"Code", L"Description", L"MiniDumpFile"}));
    if (c.access_text != 0) {
        // The formatted access message only has to appear somewhere in the description; the
        // description is narrowed for the failure output.
        EXPECT_NE(result.description.find(CvBase::FormatErrorMessage(c.access_text)), std::wstring::npos)
            << sehtest::Narrow(result.description);
    }

    // Copies each wchar_t into a char, which gives the right path only while every character of
    // the path fits in a char.
    const fs::path dump(std::string(result.dump_file.begin(), result.dump_file.end()));
    EXPECT_EQ(dump.parent_path(), folder.private_folder());
    // The name must be exactly "base_tests-", eight uppercase hex digits, then ".dmp".
    EXPECT_TRUE(std::regex_match(dump.filename().string(), std::regex("base_tests-[0-9A-F]{8}\\.dmp")))
        << dump.filename();
    struct stat st {};
    // lstat rather than stat, so a symbolic link at the dump path is reported as a link and fails
    // the S_ISREG check below.
    ASSERT_EQ(lstat(dump.c_str(), &st), 0) << dump;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so the file
    // must be exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string head = sehtest::ReadHead(dump, 4096);
    // rfind with start position 0 can only match at offset 0, so this is a starts-with test on the
    // header line.
    EXPECT_EQ(head.rfind("CORVANE-CRASHDUMP 1\n", 0), 0u);
    EXPECT_NE(head.find("kind: full\n"), std::string::npos);
    // The 6-byte tail must be the closing "[end]\n" line, which shows the writer finished the
    // file.
    EXPECT_EQ(sehtest::ReadTail(dump, 6), "[end]\n");
}

// Combines the 9 fault cases with the 2 thread choices into 18 tests, named for example
// NullRead_Main or StackOverflow_Thread.
INSTANTIATE_TEST_SUITE_P(Faults, SehCatcherFault,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Where::MainThread, Where::SecondThread)),
                         [](const testing::TestParamInfo<std::tuple<FaultCase, Where>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Where::MainThread ? "_Main" : "_Thread");
                         });

// A catcher that worked only for the first fault, or only for one kind, would let the second or
// later round end the process.
TEST(SehCatcher, SecondFaultAfterTheFirstIsCaughtToo) {
    DumpFolder folder;
    CSehCatcher scope;
    for (int round = 0; round < 3; ++round) {
        EXPECT_THROW(fault_sites::read_null(), CCvError);
        EXPECT_THROW(fault_sites::illegal_instruction(), CCvError);
    }
}

// The alternate stack's peak and size are read inside the thread that faulted, after the catch,
// before that thread ends.
TEST(SehCatcher, FaultPathFitsTheAlternateStack) {
    DumpFolder folder;
    std::size_t peak = 0, size = 0;
    std::thread([&] {
        CSehCatcher scope;
        try {
            fault_sites::read_null();
        } catch (CCvError& error) {
            EXPECT_EQ(error.GetCode(), 0xE6060005u);
        }
        peak = platform::alternate_stack_peak();
        size = platform::alternate_stack_size();
    }).join();
    // Stores the peak in the test's XML report so it can be followed over time.
    RecordProperty("alternate_stack_peak", std::to_string(peak));
    ASSERT_GT(size, 0u);
    EXPECT_GT(peak, 0u);
    // Room to spare for a deeper dump path or a fault inside the dump writer.
    EXPECT_LT(peak, size * 3 / 4) << "peak " << peak << " of " << size;
}

// Has the MiniDumpWriter signature but faults before it can return, so the dump step itself hits a
// second fault.
bool faulting_writer(int, const EXCEPTION_POINTERS*, platform::DumpKind) {
    fault_sites::illegal_instruction();
    return true;
}

TEST(SehCatcher, FaultInsideTheDumpWriterStillGivesTheError) {
    DumpFolder folder;
    // The earlier writer is put back before any assertion, so a failing ASSERT cannot leave the
    // faulting writer installed for later tests.
    const CvBase::MiniDumpWriter previous = CvBase::SetMiniDumpWriter(faulting_writer);
    const CaughtError result = run_in_scope(fault_sites::read_null);
    CvBase::SetMiniDumpWriter(previous);
    ASSERT_TRUE(result.caught) << result.other;
    EXPECT_EQ(result.code, 0xE6060005u);
    // Instead of a file path the entry holds the writer's fault code in hex and decimal:
    // 0xC000001D equals 3221225501.
    EXPECT_EQ(result.dump_file, L"0xC000001D (3221225501)");
    // The scope's own translator is back after the writer's guard.
    const CaughtError again = run_in_scope(fault_sites::integer_divide_by_zero);
    EXPECT_EQ(again.code, 0xE6060012u);
}

// A distinct exception type, so the test can tell which translator produced the exception.
struct ForeignFault {};
void foreign_translator(unsigned, EXCEPTION_POINTERS*) {
    throw ForeignFault{};
}

TEST(SehCatcher, NestedScopesRestoreWhatTheyReplaced) {
    DumpFolder folder;
    // A foreign translator goes in first, so the test can see whether each scope restores what it
    // replaced.
    const _se_translator_function before = _set_se_translator(foreign_translator);
    {
        CSehCatcher outer;
        {
            CSehCatcher inner;
            EXPECT_THROW(fault_sites::read_null(), CCvError);
        }
        EXPECT_THROW(fault_sites::read_null(), CCvError);
    }
    // With both scopes gone, faults are translated by the foreign translator again.
    EXPECT_THROW(fault_sites::read_null(), ForeignFault);
    // _set_se_translator returns the translator it replaces, so this both restores the earlier one
    // and checks that the foreign one was current.
    EXPECT_EQ(_set_se_translator(before), foreign_translator);
}

TEST(SehCatcher, FaultAfterTheScopeEndsTheProcess) {
    // The threadsafe style re-runs the test binary for the death child, so it does not inherit
    // threads from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto statement = [] {
        // A zero core limit keeps the expected crash from writing a core file.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        { CSehCatcher scope; }
        fault_sites::read_null();
    };
    // Under AddressSanitizer the sanitizer handles the fault itself, so only a death of any kind
    // is required.
    if (kAddressSanitizer) {
        EXPECT_DEATH(statement(), "");
    } else {
        EXPECT_EXIT(statement(), testing::KilledBySignal(SIGSEGV), "");
    }
}

// --- runtime-library failures ------------------------------------------------------------------

void custom_new_handler() {
    // Distinct handlers whose addresses can be compared, to prove the translator puts exactly
    // these back.
    throw std::bad_alloc();
}
void custom_terminate() {
    std::abort();
}

// The inner scope installs the same handlers and restores the outer's on exit, so the outer's
// handler is still current afterwards.
TEST(RtlTranslator, InstallsBothHandlersAndRestoresThem) {
    const std::new_handler old_new = std::set_new_handler(custom_new_handler);
    const std::terminate_handler old_terminate = std::set_terminate(custom_terminate);
    {
        CRTLTranslator outer;
        EXPECT_EQ(std::get_new_handler(), &CRTLTranslator::NewHandler);
        EXPECT_EQ(std::get_terminate(), &CRTLTranslator::UnexpectedHandler);
        { CRTLTranslator inner; }
        EXPECT_EQ(std::get_new_handler(), &CRTLTranslator::NewHandler);
    }
    EXPECT_EQ(std::get_new_handler(), custom_new_handler);
    EXPECT_EQ(std::get_terminate(), custom_terminate);
    std::set_new_handler(old_new);
    std::set_terminate(old_terminate);
}

struct HandlerCase {
    void (*handler)();
    DWORD code;
    const wchar_t* function;
};

// Calls each handler directly and expects a CCvError carrying its code and its fully qualified
// name as the Function entry.
TEST(RtlTranslator, HandlersRaiseTheirCodes) {
    const HandlerCase cases[] = {
        {CRTLTranslator::NewHandler, E_OUTOFMEMORY, L"CvBase::CRTLTranslator::NewHandler"},
        {CRTLTranslator::UnexpectedHandler, E_FAIL, L"CvBase::CRTLTranslator::UnexpectedHandler"},
    };
    for (const HandlerCase& c : cases) {
        try {
            c.handler();
            // ADD_FAILURE rather than FAIL, so the loop still goes on to the second handler.
            ADD_FAILURE() << "returned";
        } catch (CCvError& error) {
            EXPECT_EQ(error.GetCode(), c.code);
            EXPECT_EQ(EntryOf(error, L"Function"), c.function);
        }
    }
}

// Out of line, so the allocation cannot be folded away with its delete.
[[gnu::noinline]] char* allocate_huge() {
    // 2^62 bytes cannot be allocated; volatile stops the compiler from treating the size as a
    // known constant.
    volatile std::size_t huge = std::size_t{1} << 62;
    // A volatile pointer keeps the new expression from being removed even though its only use is a
    // delete.
    char* volatile p = new char[huge];
    return p;
}

// Inside the scope, a failed operator new calls NewHandler, which throws CCvError in place of
// std::bad_alloc.
TEST(RtlTranslator, FailedAllocationThrowsError) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's operator new reports and stops instead of calling the new handler";
    CRTLTranslator scope;
    try {
        // delete[] only runs if the allocation unexpectedly succeeded.
        delete[] allocate_huge();
        ADD_FAILURE() << "allocated";
    } catch (CCvError& error) {
        EXPECT_EQ(error.GetCode(), E_OUTOFMEMORY);
        EXPECT_EQ(EntryOf(error, L"Function"), L"CvBase::CRTLTranslator::NewHandler");
    }
}

TEST(RtlTranslator, FailedAllocationOutsideTheScopeIsStandard) {
    if (kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer's operator new reports and stops instead of throwing";
    { CRTLTranslator scope; }
    // Once the scope is gone its new handler no longer applies, and the failed allocation throws
    // the standard std::bad_alloc.
    EXPECT_THROW(delete[] allocate_huge(), std::bad_alloc);
}

TEST(RtlTranslator, TerminateStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto statement = [] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        CRTLTranslator scope;
        // Even with the translator's terminate handler installed, std::terminate must still end
        // the process.
        std::terminate();
    };
    EXPECT_DEATH(statement(), "");
}

} // namespace
