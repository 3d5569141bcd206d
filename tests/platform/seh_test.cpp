/*
 * Checks that hardware faults reach the thread's installed translator as Windows exception codes
 * and records, and that faults nobody translates still end the process. Each kCases row names a
 * provoking function plus the code, signal, access kind and address checks it expects. provoke
 * installs throwing_translator through TranslatorScope, runs the row, and turns the thrown Fault
 * into an Outcome, which check then compares with the row. The death tests run in child processes;
 * each turns off core files and lets expect_fault_kills choose a killed-by-signal or sanitizer
 * check.
 */
#include "platform/seh.h"

#include "fault_sites.h"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <fstream>
#include <string>
#include <thread>

#include <sys/resource.h>

namespace {

#if defined(__SANITIZE_ADDRESS__)
// True under AddressSanitizer. GCC defines __SANITIZE_ADDRESS__ and Clang answers through
// __has_feature; the __has_feature test sits in its own nested #if so compilers without that macro
// never parse the call.
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// What throwing_translator throws: its code argument, a copy of the exception record made while
// the pointers are in hand, and the signal reported with it.
struct Fault {
    unsigned code;
    EXCEPTION_RECORD record;
    int signal;
};

// Turns every translated fault into a C++ Fault exception, which is how provoke and the tests
// learn what arrived.
void throwing_translator(unsigned code, EXCEPTION_POINTERS* pointers) {
    throw Fault{code, *pointers->ExceptionRecord, pointers->Signal};
}

// Installs a translator for the scope, as the error layer's scope object does.
class TranslatorScope {
public:
    // Installs the translator, throwing_translator by default, and keeps the one it replaced,
    // which is null when none was set.
    explicit TranslatorScope(_se_translator_function translator = throwing_translator)
        : previous_(_set_se_translator(translator)) {}
    ~TranslatorScope() { _set_se_translator(previous_); }
    // Not copyable: a copy would restore the earlier translator a second time from its own
    // destructor.
    TranslatorScope(const TranslatorScope&) = delete;
    TranslatorScope& operator=(const TranslatorScope&) = delete;

private:
    _se_translator_function previous_;
};

// check maps Read to 0, Write to 1 and Execute to 8 in ExceptionInformation[0]; None means no
// parameters are checked.
enum class Access { None, Read, Write, Execute };
// Only Exact makes check compare ExceptionAddress with fault_sites::site; any other value skips
// that comparison.
enum class Site { Exact, After, Anywhere };

struct FaultCase {
    const char* name;
    void (*provoke)();
    DWORD code;
    int signal;
    Access access;
    bool target_is_address; // parameter [1] is the touched address (else: not checked here)
    Site site;
};

void write_read_only() {
    fault_sites::write_to(fault_sites::read_only_page());
}
void execute_data() {
    fault_sites::execute(fault_sites::non_executable_page());
}
void float_divide() {
    fault_sites::float_divide_by_zero();
}
void float_underflow() {
    fault_sites::float_underflow();
}

// One row per fault kind. LibraryCopy and StackOverflow use Site::Anywhere, so their exception
// address is not compared.
const FaultCase kCases[] = {
    {"NullRead", fault_sites::read_null, EXCEPTION_ACCESS_VIOLATION, SIGSEGV, Access::Read, true,
     Site::Exact},
    {"ReadOnlyWrite", write_read_only, EXCEPTION_ACCESS_VIOLATION, SIGSEGV, Access::Write, true, Site::Exact},
    {"ExecuteData", execute_data, EXCEPTION_ACCESS_VIOLATION, SIGSEGV, Access::Execute, true, Site::Exact},
    {"CallNull", fault_sites::call_null, EXCEPTION_ACCESS_VIOLATION, SIGSEGV, Access::Execute, true,
     Site::Exact},
    {"LibraryCopy", fault_sites::library_copy_from_no_access, EXCEPTION_ACCESS_VIOLATION, SIGSEGV,
     Access::Read, true, Site::Anywhere},
    {"NonCanonical", fault_sites::read_non_canonical, EXCEPTION_ACCESS_VIOLATION, SIGSEGV, Access::Read,
     false, Site::Exact},
    {"IntegerDivideByZero", fault_sites::integer_divide_by_zero, EXCEPTION_INT_DIVIDE_BY_ZERO, SIGFPE,
     Access::None, false, Site::Exact},
    {"FloatDivideByZero", float_divide, EXCEPTION_FLT_DIVIDE_BY_ZERO, SIGFPE, Access::None, false,
     Site::Exact},
    {"FloatUnderflow", float_underflow, EXCEPTION_FLT_UNDERFLOW, SIGFPE, Access::None, false, Site::Exact},
    {"IllegalInstruction", fault_sites::illegal_instruction, EXCEPTION_ILLEGAL_INSTRUCTION, SIGILL,
     Access::None, false, Site::Exact},
    {"PrivilegedInstruction", fault_sites::privileged_instruction, EXCEPTION_PRIV_INSTRUCTION, SIGSEGV,
     Access::None, false, Site::Exact},
    {"Breakpoint", fault_sites::breakpoint, EXCEPTION_BREAKPOINT, SIGTRAP, Access::None, false, Site::Exact},
    {"SingleStep", fault_sites::single_step, EXCEPTION_SINGLE_STEP, SIGTRAP, Access::None, false,
     Site::Exact},
    {"TruncatedFileMapping", fault_sites::bus_error, EXCEPTION_IN_PAGE_ERROR, SIGBUS, Access::Read, true,
     Site::Exact},
    {"StackOverflow", fault_sites::overflow_stack, EXCEPTION_STACK_OVERFLOW, SIGSEGV, Access::None, false,
     Site::Anywhere},
};

// Everything provoke observes, kept so check can run after the translator scope has ended; other
// holds the reason when no Fault was caught.
struct Outcome {
    bool caught = false;
    Fault fault{};
    std::uintptr_t site = 0;
    std::uintptr_t target = 0;
    bool signal_blocked = false;
    std::string other;
};

// Runs one case under its own TranslatorScope on the calling thread, so it behaves the same on the
// main thread and on a new one.
Outcome provoke(const FaultCase& c) {
    Outcome outcome;
    TranslatorScope scope;
    try {
        // A case that returns or throws something other than Fault leaves caught false, and check
        // then fails, printing other.
        c.provoke();
        outcome.other = "no fault";
    } catch (const Fault& fault) {
        outcome.caught = true;
        outcome.fault = fault;
    } catch (const std::exception& e) {
        outcome.other = e.what();
    }
    // Clears the floating-point traps the float cases armed, so later arithmetic on this thread
    // does not raise SIGFPE.
    fault_sites::reset_float_traps();
    outcome.site = fault_sites::site;
    outcome.target = fault_sites::target;
    sigset_t mask;
    // The mask is read after the catch: the handler was left by throwing, not by returning from
    // the signal, so nothing else restored the mask it ran with.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    outcome.signal_blocked = sigismember(&mask, c.signal) == 1;
    return outcome;
}

// ASSERT stops at a hard mismatch, such as no Fault or a wrong parameter count; the EXPECTs report
// every other difference.
void check(const FaultCase& c, const Outcome& outcome) {
    ASSERT_TRUE(outcome.caught) << outcome.other;
    const EXCEPTION_RECORD& record = outcome.fault.record;
    // The code is checked twice, as the translator's argument and inside the copied record,
    // because they are separate values.
    EXPECT_EQ(outcome.fault.code, c.code);
    EXPECT_EQ(record.ExceptionCode, c.code);
    EXPECT_EQ(outcome.fault.signal, c.signal);
    if (c.site == Site::Exact) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress), outcome.site);
    }
    if (c.access != Access::None) {
        ASSERT_EQ(record.NumberParameters, 2u);
        // Example: ReadOnlyWrite has Access::Write, so ExceptionInformation[0] must be 1;
        // ExecuteData and CallNull, with Access::Execute, need 8.
        const std::uint64_t expected = c.access == Access::Read ? 0 : c.access == Access::Write ? 1 : 8;
        EXPECT_EQ(record.ExceptionInformation[0], expected);
        if (c.target_is_address) {
            EXPECT_EQ(record.ExceptionInformation[1], outcome.target);
        }
    }
    // Left by an exception instead of a return, the handler must not leave its signal blocked.
    EXPECT_FALSE(outcome.signal_blocked);
}

enum class Where { MainThread, SecondThread };

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(Where where, std::ostream* os) {
    *os << (where == Where::MainThread ? "main thread" : "second thread");
}

class TranslatedFault : public testing::TestWithParam<std::tuple<FaultCase, Where>> {};

TEST_P(TranslatedFault, ArrivesAsWindowsExceptionCode) {
    const auto& [c, where] = GetParam();
    Outcome outcome;
    if (where == Where::MainThread) {
        outcome = provoke(c);
    } else {
        // The new thread has no translator until provoke installs one; outcome is captured by
        // reference and read only after join.
        std::thread([&] { outcome = provoke(c); }).join();
    }
    check(c, outcome);
}

INSTANTIATE_TEST_SUITE_P(Faults, TranslatedFault,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Where::MainThread, Where::SecondThread)),
                         [](const testing::TestParamInfo<std::tuple<FaultCase, Where>>& info) {
                             // Names are the case name plus _Main or _Thread, e.g.
                             // NullRead_Thread.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Where::MainThread ? "_Main" : "_Thread");
                         });

// Four rounds of every case in one process, so a handler that stops working after its first use
// fails from the second round on.
TEST(Translator, RepeatedFaultsKeepArriving) {
    for (int round = 0; round < 4; ++round) {
        for (const FaultCase& c : kCases) {
            // Stack overflow is not repeated here; TranslatedFault still covers it once per
            // thread.
            if (c.code == EXCEPTION_STACK_OVERFLOW)
                continue;
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            check(c, provoke(c));
        }
    }
}

TEST(Translator, MisalignedAccessWithAlignmentCheck) {
    TranslatorScope scope;
    try {
        fault_sites::misaligned_read();
        // A read that does not fault means the kernel has alignment checking off; GTEST_SKIP
        // returns here, before the flag check below.
        GTEST_SKIP() << "alignment checking is off in this kernel";
    } catch (const Fault& fault) {
        EXPECT_EQ(fault.code, EXCEPTION_DATATYPE_MISALIGNMENT);
        EXPECT_EQ(fault.signal, SIGBUS);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fault.record.ExceptionAddress), fault_sites::site);
    }
    // The flag must be off again, or every later unaligned access in libc would fault.
    unsigned long flags;
    // Reads RFLAGS by pushing it and popping it into a register, so this is x86-64 only.
    asm volatile("pushfq\n\tpopq %0" : "=r"(flags));
    // 0x40000 is bit 18 of RFLAGS, the x86 alignment-check flag.
    EXPECT_EQ(flags & 0x40000, 0u);
}

void other_translator(unsigned, EXCEPTION_POINTERS*) {
    throw 7;
}

// Assumes no translator on this thread at the start and leaves none at the end; each install
// returns the one it replaced.
TEST(Translator, InstallReturnsThePreviousOne) {
    EXPECT_EQ(_set_se_translator(throwing_translator), nullptr);
    EXPECT_EQ(_set_se_translator(other_translator), throwing_translator);
    try {
        fault_sites::read_null();
        ADD_FAILURE() << "no fault";
    } catch (int value) {
        EXPECT_EQ(value, 7);
    }
    EXPECT_EQ(_set_se_translator(throwing_translator), other_translator);
    EXPECT_THROW(fault_sites::illegal_instruction(), Fault);
    EXPECT_EQ(_set_se_translator(nullptr), throwing_translator);
}

// A new thread starts with no translator, and clearing its own leaves the main thread's in place.
TEST(Translator, IsPerThread) {
    TranslatorScope scope;
    _se_translator_function seen = throwing_translator;
    std::thread([&] { seen = _set_se_translator(nullptr); }).join();
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(_set_se_translator(throwing_translator), throwing_translator);
}

// Each thread that installs a translator gets its own alternate stack; the test checks its size
// and that the mapping goes away when the thread ends.
TEST(Translator, AlternateStackOfAThreadIsReturnedWhenItEnds) {
    auto mapping_count = [] {
        std::ifstream maps("/proc/self/maps");
        int lines = 0;
        for (std::string line; std::getline(maps, line);)
            ++lines;
        return lines;
    };
    std::size_t size = 0;
    std::thread([&] {
        TranslatorScope scope;
        size = platform::alternate_stack_size();
    }).join();
    EXPECT_EQ(size, 256u * 1024);
    const int before = mapping_count();
    // 64 threads install and drop a translator; the mapping count may grow by fewer than 8 lines,
    // which holds only if their stacks are unmapped.
    for (int i = 0; i < 64; ++i)
        std::thread([] { TranslatorScope scope; }).join();
    EXPECT_LT(mapping_count(), before + 8);
}

// --- faults that nobody translates end the process -----------------------------------------

void no_core_dump() {
    // Soft and hard limits are both 0, so children killed by signals write no core files.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

struct DeadlyCase {
    const char* name;
    void (*provoke)();
    int signal;
};

const DeadlyCase kDeadly[] = {
    {"NullRead", fault_sites::read_null, SIGSEGV},
    {"IntegerDivideByZero", fault_sites::integer_divide_by_zero, SIGFPE},
    {"IllegalInstruction", fault_sites::illegal_instruction, SIGILL},
    {"Breakpoint", fault_sites::breakpoint, SIGTRAP},
};

void PrintTo(const DeadlyCase& c, std::ostream* os) {
    *os << c.name;
}

class UntranslatedFault : public testing::TestWithParam<DeadlyCase> {
protected:
    // The threadsafe style re-runs the test binary for each death test instead of forking a
    // process that may already have threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The sanitizer reports a fault and exits on its own terms; without it the signal itself ends
// the process.
template <typename F> void expect_fault_kills(F statement, int sig) {
    if (kAddressSanitizer) {
        EXPECT_DEATH(statement(), "");
    } else {
        EXPECT_EXIT(statement(), testing::KilledBySignal(sig), "");
    }
}

// Installing and then removing a translator must bring back the fatal default, not leave a handler
// that swallows the signal.
TEST_P(UntranslatedFault, EndsTheProcessWhenTheTranslatorWasRemoved) {
    const DeadlyCase& c = GetParam();
    expect_fault_kills(
        [&] {
            no_core_dump();
            _set_se_translator(throwing_translator);
            _set_se_translator(nullptr);
            c.provoke();
        },
        c.signal);
}

TEST_P(UntranslatedFault, EndsTheProcessOnAThreadWithoutTranslator) {
    const DeadlyCase& c = GetParam();
    expect_fault_kills(
        [&] {
            no_core_dump();
            TranslatorScope scope; // the main thread's translator does not cover other threads
            // The fault happens on a new thread that never installed a translator.
            std::thread(c.provoke).join();
        },
        c.signal);
}

INSTANTIATE_TEST_SUITE_P(Faults, UntranslatedFault, testing::ValuesIn(kDeadly),
                         [](const testing::TestParamInfo<DeadlyCase>& info) { return info.param.name; });

// A handler installed before the translator must receive untranslated faults; exit code 42 can
// only come from it.
TEST(UntranslatedFaultChain, GoesToTheHandlerInstalledBefore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction earlier {};
            earlier.sa_handler = [](int) { _exit(42); };
            sigemptyset(&earlier.sa_mask);
            sigaction(SIGSEGV, &earlier, nullptr);
            _set_se_translator(throwing_translator);
            _set_se_translator(nullptr);
            fault_sites::read_null();
        },
        testing::ExitedWithCode(42), "");
}

// A translator that runs out of the alternate stack cannot be unwound; the process must end
// instead of running on over its own handler frames.
void exhausting_translator(unsigned, EXCEPTION_POINTERS*) {
    // Overflows the stack while already running inside the fault handler, on the alternate stack.
    fault_sites::overflow_stack();
}

TEST(UntranslatedFaultChain, ExhaustedAlternateStackEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    expect_fault_kills(
        [] {
            no_core_dump();
            TranslatorScope scope(exhausting_translator);
            fault_sites::read_null();
        },
        SIGSEGV);
}

// A SIGSEGV sent by raise carries no hardware fault and must not be translated; catching it would
// _exit(0), but the test requires death by the signal.
TEST(UntranslatedFaultChain, SentSignalIsNotAFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    expect_fault_kills(
        [] {
            no_core_dump();
            TranslatorScope scope;
            try {
                raise(SIGSEGV);
            } catch (...) {
                _exit(0);
            }
        },
        SIGSEGV);
}

} // namespace
