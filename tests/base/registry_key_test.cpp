/*
 * Tests CRegistryKey against a registry loaded from the kRegistry text. It covers numbered roots,
 * opening subkeys relative to another key, the path the key keeps, and reading values. Each failed
 * call is offered to the virtual OnError with the error, an operation number and the path, and its
 * answer decides whether the call is tried again. RecordingKey overrides that hook to log every
 * failure and to allow a set number of retries.
 */
#include "base_test_support.h"

#include "base/win32_objects.h"

using namespace basetest;
using CvBase::CRegistryKey;

namespace {

const std::string kRegistry = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Test]\r\n"
                              "\"Text\"=\"value\"\r\n"
                              "\"Expand\"=hex(2):25,00,54,00,4d,00,50,00,25,00,00,00\r\n"
                              "\"Number\"=dword:0000000f\r\n"
                              "\"Empty\"=\"\"\r\n"
                              "\"Blob\"=hex:01,02,03\r\n"
                              "[HKEY_CURRENT_USER\\SOFTWARE\\Test]\r\n"
                              "\"Text\"=\"user\"\r\n";

// Records every failure it is offered and asks for `retries` more tries.
class RecordingKey : public CRegistryKey {
public:
    // Root 0 is the NONE key without a handle; a failed Open leaves it in that state.
    explicit RecordingKey(int root = 0, int retries = 0) : CRegistryKey(root), retries_(retries) {}
    ~RecordingKey() override { Close(); }

    struct Failure {
        DWORD error;
        int operation;
        std::wstring path;
        bool operator==(const Failure&) const = default;
    };
    int OnError(DWORD error, int operation, const std::wstring& path) override {
        failures.push_back({error, operation, path});
        // Returns 1 while retries remain and 2 after that; with two retries an Open is tried three
        // times, so 1 asks for another try and 2 gives up.
        return retries_-- > 0 ? 1 : 2;
    }
    std::vector<Failure> failures;

private:
    int retries_;
};

TEST(RegistryKey, RootsByIndex) {
    struct Case {
        int index;
        const wchar_t* path;
        bool held;
    };
    // Indexes 1 to 6 hold the predefined roots under short names; 0 is NONE without a handle, and
    // out-of-range indexes such as 7 and -1 have an empty path and no handle.
    const Case cases[] = {{0, L"NONE", false}, {1, L"HKCR", true}, {2, L"HKCU", true},
                          {3, L"HKLM", true},  {4, L"HKU", true},  {5, L"HKCC", true},
                          {6, L"HKDD", true},  {7, L"", false},    {-1, L"", false}};
    for (const Case& c : cases) {
        CRegistryKey key(c.index);
        EXPECT_EQ(key.GetPath(), c.path) << c.index;
        EXPECT_EQ(key.GetKey() != nullptr, c.held) << c.index;
    }
    EXPECT_EQ(CRegistryKey(3).GetKey(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(CRegistryKey(2).GetKey(), HKEY_CURRENT_USER);
}

TEST(RegistryKey, OpenArgumentsAndPath) {
    ScopedRegistry registry(kRegistry);
    CRegistryKey none(7);
    CRegistryKey key;
    // A parent without a handle gives E_UNEXPECTED, and a valid parent with a null subkey gives
    // E_INVALIDARG.
    EXPECT_EQ(key.Open(none, L"SOFTWARE", false, KEY_READ), E_UNEXPECTED);
    CRegistryKey machine(3);
    EXPECT_EQ(key.Open(machine, nullptr, false, KEY_READ), E_INVALIDARG);
    ASSERT_EQ(key.Open(machine, L"SOFTWARE\\Test", false, KEY_READ), 0u);
    // The path is the parent's path and the subkey joined by a backslash.
    EXPECT_EQ(key.GetPath(), L"HKLM\\SOFTWARE\\Test");

    std::wstring text;
    EXPECT_EQ(key.QueryString(L"Text", text, L"default"), 0u);
    EXPECT_EQ(text, L"value");

    // Reopening the same object elsewhere closes what it held.
    CRegistryKey user(2);
    ASSERT_EQ(key.Open(user, L"SOFTWARE\\Test", false, KEY_READ), 0u);
    EXPECT_EQ(key.QueryString(L"Text", text, L""), 0u);
    EXPECT_EQ(text, L"user");
    key.Close();
    EXPECT_EQ(key.GetKey(), nullptr);
    // A closed key refuses the query with E_INVALIDARG and still stores the default.
    EXPECT_EQ(key.QueryString(L"Text", text, L"default"), E_INVALIDARG);
    EXPECT_EQ(text, L"default");
}

TEST(RegistryKey, OpenBelowItself) {
    ScopedRegistry registry(kRegistry);
    CRegistryKey machine(3);
    CRegistryKey key;
    ASSERT_EQ(key.Open(machine, L"SOFTWARE", false, KEY_READ), 0u);
    // A key may be its own parent; the new path extends its earlier one, HKLM\SOFTWARE plus Test.
    ASSERT_EQ(key.Open(key, L"Test", false, KEY_READ), 0u);
    EXPECT_EQ(key.GetPath(), L"HKLM\\SOFTWARE\\Test");
    std::wstring text;
    EXPECT_EQ(key.QueryString(L"Text", text, L""), 0u);
    EXPECT_EQ(text, L"value");
}

TEST(RegistryKey, FailuresGoThroughOnErrorWhichMayRetry) {
    ScopedRegistry registry(kRegistry);
    CRegistryKey machine(3);
    {
        RecordingKey key;
        EXPECT_EQ(key.Open(machine, L"SOFTWARE\\Missing", false, KEY_READ), ERROR_FILE_NOT_FOUND);
        // Each record holds the error, the operation number, 4 for this plain open, and the full
        // path tried.
        const std::vector<RecordingKey::Failure> expected = {{2, 4, L"HKLM\\SOFTWARE\\Missing"}};
        EXPECT_EQ(key.failures, expected);
        EXPECT_EQ(key.GetKey(), nullptr);
        EXPECT_EQ(key.GetPath(), L"NONE") << "a failed open keeps the old path";
    }
    {
        RecordingKey key(0, 2);
        EXPECT_EQ(key.Open(machine, L"SOFTWARE\\Missing", false, KEY_READ), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(key.failures.size(), 3u) << "two retries, then giving up";
    }
    {
        // The registry is read-only here: creating is refused.
        RecordingKey key;
        // With create set, the refusal is reported as operation 3 instead of 4.
        EXPECT_EQ(key.Open(machine, L"SOFTWARE\\New", true, KEY_READ), ERROR_ACCESS_DENIED);
        ASSERT_EQ(key.failures.size(), 1u);
        EXPECT_EQ(key.failures[0].operation, 3);
    }
    {
        RecordingKey key(0, 1);
        ASSERT_EQ(key.Open(machine, L"SOFTWARE\\Test", false, KEY_READ), 0u);
        std::wstring text;
        EXPECT_EQ(key.QueryString(L"Missing", text, L"fallback"), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(text, L"fallback");
        // For a value, the path is the key path followed by the value name in double quotes; one
        // allowed retry gives two identical records, and the default is still stored.
        const std::vector<RecordingKey::Failure> expected = {
            {2, 6, L"HKLM\\SOFTWARE\\Test\"Missing\""},
            {2, 6, L"HKLM\\SOFTWARE\\Test\"Missing\""},
        };
        EXPECT_EQ(key.failures, expected);
    }
}

TEST(RegistryKey, QueryValueAndStringRules) {
    ScopedRegistry registry(kRegistry);
    CRegistryKey machine(3);
    CRegistryKey key;
    ASSERT_EQ(key.Open(machine, L"SOFTWARE\\Test", false, KEY_READ), 0u);

    CRegistryKey::Value value;
    // QueryValue accepts any type and fills in the name, type and raw bytes; a null name is
    // refused with E_INVALIDARG.
    EXPECT_EQ(key.QueryValue(nullptr, value), E_INVALIDARG);
    ASSERT_EQ(key.QueryValue(L"Blob", value), 0u);
    EXPECT_EQ(value.name, L"Blob");
    EXPECT_EQ(value.type, REG_BINARY);
    EXPECT_EQ(value.data, (std::vector<BYTE>{1, 2, 3}));

    struct Case {
        const wchar_t* name;
        DWORD result;
        const wchar_t* text;
    };
    // QueryString returns string and expand-string data as stored, so Expand comes back
    // unexpanded; number and binary values return 0 but keep the default, and an empty string
    // comes back empty.
    const Case cases[] = {
        {L"Text", 0, L"value"}, {L"Expand", 0, L"%TMP%"}, {L"Number", 0, L"default"},
        {L"Empty", 0, L""},     {L"Blob", 0, L"default"}, {L"Missing", ERROR_FILE_NOT_FOUND, L"default"},
    };
    for (const Case& c : cases) {
        std::wstring text = L"junk";
        EXPECT_EQ(key.QueryString(c.name, text, L"default"), c.result);
        EXPECT_EQ(text, c.text);
    }
}

} // namespace
