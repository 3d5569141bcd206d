/*
 * Tests small base helpers. JoinPath is checked for its separator handling. GetSystemFolderPath is
 * checked for its folder kinds, including a registry lookup that is kept once found. CBuffer is
 * checked for zeroed resizing and for failure on impossible sizes. Com::CInitializeThread is
 * checked for how it takes, reuses or fails apartment initialisation. The COM cases run on fresh
 * threads under TraceTest, so each one can check the thread's apartment state afterwards and what
 * the trace wrote to this test's CvRescue.log.
 */
#include "trace_test_support.h"

#include "base/cv_error.h"
#include "base/win32_objects.h"
#include "platform/com.h"
#include "platform/process.h"

#include <cstdint>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The allocation-failure test needs a refused allocation to come back as null.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

using namespace basetest;

namespace {

class Inspect : public CvBase::CCvError {
public:
    explicit Inspect(const CCvError& error) : CCvError(error) {}
    std::wstring& At(const wchar_t* key) { return Entry(key); }
};

// Exactly one separator ends up between the parts, whichever side already had one; the last two
// checks show the separator is a parameter, not fixed.
TEST(JoinPath, OneSeparatorBetween) {
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* joined;
    };
    // An empty second part still adds a trailing separator while a null one adds nothing. A null
    // or empty first part leaves the second unchanged, and "\" joined to "\" collapses to a single
    // "\".
    const Case cases[] = {
        {L"C:\\folder\\", L"\\name", L"C:\\folder\\name"},
        {L"C:\\folder", L"name", L"C:\\folder\\name"},
        {L"C:\\folder\\", L"name", L"C:\\folder\\name"},
        {L"C:\\folder", L"\\name", L"C:\\folder\\name"},
        {L"", L"name", L"name"},
        {nullptr, L"\\name", L"\\name"},
        {L"C:\\folder", L"", L"C:\\folder\\"},
        {L"C:\\folder\\", L"", L"C:\\folder\\"},
        {L"C:\\folder", nullptr, L"C:\\folder"},
        {nullptr, nullptr, L""},
        {L"\\", L"\\", L"\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JoinPath(c.first, c.second, L'\\'), c.joined);
        // The std::wstring overload is only tried when neither part is null, since a std::wstring
        // cannot be built from a null pointer.
        if (c.first != nullptr && c.second != nullptr) {
            EXPECT_EQ(JoinPath(std::wstring(c.first), std::wstring(c.second), L'\\'), c.joined);
        }
    }
    EXPECT_EQ(JoinPath(L"/opt/corvane", L"efi/boot", L'/'), L"/opt/corvane/efi/boot");
    EXPECT_EQ(JoinPath(L"/opt/corvane/", L"/efi", L'/'), L"/opt/corvane/efi");
}

TEST(GetSystemFolderPath, Kinds) {
    const std::wstring temp = platform::private_temp_folder();
    ASSERT_FALSE(temp.empty());
    // Kind 3 appends to the private temp folder, which already ends in a separator, and drops a
    // leading '/' from the name; kinds outside 0 to 3 give an empty string.
    EXPECT_EQ(GetSystemFolderPath(3, L"rescue.iso"), temp + L"rescue.iso");
    EXPECT_EQ(GetSystemFolderPath(3, L"/rescue.iso"), temp + L"rescue.iso");
    EXPECT_EQ(GetSystemFolderPath(0, L"etc"), L"/etc");
    EXPECT_EQ(GetSystemFolderPath(1, L"x"), L"/usr/lib/x");
    EXPECT_EQ(GetSystemFolderPath(4, L"rescue.iso"), L"");
    EXPECT_EQ(GetSystemFolderPath(-1, L"rescue.iso"), L"");
}

// Kind 2 reads ProgramFilesDir. A missing value is not remembered, but the first value found is
// kept, so the third scope still gets /opt/first. This relies on no earlier kind-2 lookup in the
// same process.
TEST(GetSystemFolderPath, ProgramFilesFromTheRegistryKeptOnceFound) {
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion]\r\n";
    {
        ScopedRegistry registry(key);
        EXPECT_EQ(GetSystemFolderPath(2, L"Corvane"), L"") << "no value: nothing, and looked up again later";
    }
    {
        ScopedRegistry registry(key + "\"ProgramFilesDir\"=\"/opt/first\"\r\n");
        EXPECT_EQ(GetSystemFolderPath(2, L"Corvane"), L"/opt/first/Corvane");
    }
    ScopedRegistry registry(key + "\"ProgramFilesDir\"=\"/opt/second\"\r\n");
    EXPECT_EQ(GetSystemFolderPath(2, L"Corvane"), L"/opt/first/Corvane");
}

// Both construction and Resize leave the storage zeroed; Resize(0) frees it, leaving data null and
// size 0.
TEST(CBuffer, ResizeZeroesAndEmpties) {
    CvBase::CBuffer<wchar_t> buffer(261);
    ASSERT_NE(buffer.data, nullptr);
    EXPECT_EQ(buffer.GetSize(), 261u);
    for (std::size_t i = 0; i < 261; ++i) {
        ASSERT_EQ(buffer.data[i], L'\0') << i;
    }
    buffer.data[0] = L'x';
    buffer.Resize(4);
    EXPECT_EQ(buffer.data[0], L'\0');
    buffer.Resize(0);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.GetSize(), 0u);
    CvBase::CBuffer<wchar_t> empty;
    EXPECT_EQ(empty.data, nullptr);
}

TEST(CBuffer, AllocationFailureRaises14) {
    // Neither count can be allocated: 1 << 60 wide characters is far too large, and UINT64_MAX
    // elements cannot even be sized without overflow. Each must raise code 14 from Resize.
    for (std::uint64_t count : {std::uint64_t{1} << 60, UINT64_MAX}) {
        CvBase::CBuffer<wchar_t> buffer(2);
        try {
            buffer.Resize(count);
            ADD_FAILURE() << "allocated " << count;
        } catch (CvBase::CCvError& error) {
            Inspect inspect(error);
            EXPECT_EQ(error.GetCode(), 14u);
            EXPECT_EQ(inspect.At(L"Function"), L"CvBase::CBuffer<wchar_t>::Resize");
        }
        // A failed Resize leaves the buffer empty and drops its previous two elements.
        EXPECT_EQ(buffer.data, nullptr);
        EXPECT_EQ(buffer.GetSize(), 0u);
    }
}

// Runs `body` on a thread of its own, so every case starts outside any apartment.
template <typename Body> void OnFreshThread(Body body) {
    std::thread(body).join();
}

// Tracing is enabled per test so that warnings reach this test's CvRescue.log, and switched off in
// TearDown so later tests start untraced.
class InitializeThread : public TraceTest {
protected:
    void SetUp() override {
        Configure(Dword("EnableMask", 0x1F) + Dword("ParamsMask", 0x1));
        ASSERT_TRUE(CvBase::RescueTrace().Reload());
    }
    void TearDown() override {
        Configure(Dword("EnableMask", 0) + Dword("ParamsMask", 0));
        CvBase::RescueTrace().Reload();
    }
};

// S_OK for the first, S_FALSE for the nested repeat; both destructors undo their initialisation
// and nothing is traced.
TEST_F(InitializeThread, FirstAndRepeatedInitialisation) {
    OnFreshThread([] {
        {
            Com::CInitializeThread first(COINIT_APARTMENTTHREADED);
            EXPECT_TRUE(first.IsInitialized());
            EXPECT_EQ(first.GetResult(), S_OK);
            Com::CInitializeThread again(COINIT_APARTMENTTHREADED);
            EXPECT_EQ(again.GetResult(), S_FALSE);
        }
        // Both undone: the thread may now take the other model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
    EXPECT_EQ(Log("CvRescue.log"), "");
}

// On a thread that is already multithreaded, the apartment request yields RPC_E_CHANGED_MODE and
// counts as initialised, but its destructor must not undo the caller's initialisation.
TEST_F(InitializeThread, OtherModelIsKeptAndNotUndone) {
    OnFreshThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            Com::CInitializeThread scope(COINIT_APARTMENTTHREADED);
            EXPECT_TRUE(scope.IsInitialized());
            EXPECT_EQ(scope.GetResult(), RPC_E_CHANGED_MODE);
        }
        // Still the caller's multithreaded apartment, counted once.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // Two calls are needed: one for the fiber's own CoInitializeEx above, and one for the
        // S_FALSE check.
        CoUninitialize();
        CoUninitialize();
    });
    // The mode change is traced as a warning that carries the requested flags and the HRESULT.
    EXPECT_EQ(Log("CvRescue.log"), "W> Com::CInitializeThread::CInitializeThread CoInitializeEx(0x00000002) "
                                   "COM-mode changed, 0x80010106\r\n");
}

// An unusable flag value is traced, thrown as E_INVALIDARG, and leaves the thread uninitialised,
// as the later S_OK check shows.
TEST_F(InitializeThread, FailureIsTracedAndRaised) {
    OnFreshThread([] {
        try {
            Com::CInitializeThread scope(0x12345678);
            ADD_FAILURE() << "no error";
        } catch (CvBase::CCvError& error) {
            Inspect inspect(error);
            EXPECT_EQ(error.GetCode(), E_INVALIDARG);
            EXPECT_EQ(inspect.At(L"Function"), L"Com::CInitializeThread::CInitializeThread");
        }
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK) << "nothing left initialised";
        CoUninitialize();
    });
    EXPECT_EQ(Log("CvRescue.log"),
              "W> Com::CInitializeThread::CInitializeThread Initialize COM with 0x12345678, 0x80070057\r\n");
}

} // namespace
