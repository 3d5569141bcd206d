/*
 * Checks the registry emulation, which reads keys and values from a .reg text file named by the
 * CORVANE_REGISTRY variable and serves them through RegOpenKeyExW, RegQueryValueExW and
 * RegCloseKey. The fixture makes a temp folder, points the variable at a file in it, and removes
 * both in TearDown. write() replaces the whole file before each scenario. open() and query() wrap
 * the calls in the size-then-data pattern, and text() and dword() turn the raw bytes back into
 * values. The tests cover every value kind, case-insensitive names, subkeys and ancestors, buffer
 * sizing, result codes, a missing file, rereading, malformed lines, deletion lines and file
 * encodings.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-registry-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "registry.reg";
        // Set before any open, because the file is read when a key is opened from a root.
        setenv("CORVANE_REGISTRY", file_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CORVANE_REGISTRY");
        fs::remove_all(dir_);
    }

    void write(const std::string& text) {
        // Binary mode keeps CRLF and raw bytes exactly as written; trunc drops the previous
        // content.
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // Opens a key below HKLM; null when the open fails.
    HKEY open(const wchar_t* path) {
        HKEY key = nullptr;
        // A result of 0 means success; any other code becomes null so tests can assert on the
        // handle alone.
        const LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WOW64_64KEY, &key);
        return rc == 0 ? key : nullptr;
    }

    struct Read {
        LONG rc;
        DWORD type;
        std::vector<BYTE> data;
    };
    // The first call, with no buffer, only reports the size; the second fills data, which is then
    // trimmed to the size actually returned. When the first call fails, data stays empty and type
    // stays 0 from the value-initialised Read.
    Read query(HKEY key, const wchar_t* name) {
        Read r{};
        DWORD size = 0;
        r.rc = RegQueryValueExW(key, name, nullptr, &r.type, nullptr, &size);
        if (r.rc != 0)
            return r;
        r.data.resize(size);
        r.rc = RegQueryValueExW(key, name, nullptr, &r.type, r.data.data(), &size);
        r.data.resize(size);
        return r;
    }
    std::wstring text(const Read& r) {
        // Keeps whole wide characters only, including the stored terminator, which is why
        // expectations spell out their trailing zero and length.
        std::wstring s(r.data.size() / sizeof(wchar_t), L'\0');
        std::memcpy(s.data(), r.data.data(), s.size() * sizeof(wchar_t));
        return s;
    }
    DWORD dword(const Read& r) {
        DWORD v = 0;
        // Only exactly 4 bytes are read; any other size gives 0.
        if (r.data.size() == 4)
            std::memcpy(&v, r.data.data(), 4);
        return v;
    }

    fs::path dir_;
    fs::path file_;
};

// The sample covers every value kind, escaped quotes and backslashes, the @ default value, lines
// continued with a trailing backslash, and a deep key whose ancestors are not listed.
const char kSample[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; product settings\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\r\n"
    "\"ProductLocale\"=\"ru-RU\"\r\n"
    "\"EnableMask\"=dword:0000000f\r\n"
    "\"Path\"=hex(2):25,00,54,00,00,00\r\n"
    "\"Blob\"=hex:01,02,03\r\n"
    "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
    "\"Big\"=hex(b):08,07,06,05,04,03,02,01\r\n"
    "\"Quoted\"=\"say \\\"hi\\\" in C:\\\\Temp\"\r\n"
    "@=\"default\"\r\n"
    "\"Long\"=hex:01,02,\\\r\n"
    "  03,04,\\\r\n"
    "  05\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace\\CvRescue]\r\n"
    "\"ContextMask\"=dword:FFFFFFFF\r\n";

TEST_F(Registry, ReadsEveryValueKind) {
    write(kSample);
    HKEY key = open(L"SOFTWARE\\Kestrelworks\\Corvane");
    ASSERT_NE(key, nullptr);

    auto locale = query(key, L"ProductLocale");
    EXPECT_EQ(locale.rc, 0);
    EXPECT_EQ(locale.type, REG_SZ);
    // "ru-RU" is 5 characters plus the terminator, so 6 wide characters.
    EXPECT_EQ(locale.data.size(), 6 * sizeof(wchar_t));
    EXPECT_EQ(text(locale), std::wstring(L"ru-RU\0", 6));

    auto mask = query(key, L"EnableMask");
    EXPECT_EQ(mask.type, REG_DWORD);
    EXPECT_EQ(dword(mask), 0xFu);

    auto path = query(key, L"Path");
    EXPECT_EQ(path.type, REG_EXPAND_SZ);
    // In a version 5 file, hex(2) bytes are little-endian UTF-16 pairs: 25,00 then 54,00 then
    // 00,00 give three characters.
    EXPECT_EQ(text(path), std::wstring(L"%T\0", 3));

    auto blob = query(key, L"Blob");
    EXPECT_EQ(blob.type, REG_BINARY);
    EXPECT_EQ(blob.data, (std::vector<BYTE>{1, 2, 3}));

    auto list = query(key, L"List");
    EXPECT_EQ(list.type, REG_MULTI_SZ);
    // Each string ends with a zero and one extra zero ends the list: 10 bytes make 5 characters.
    EXPECT_EQ(text(list), std::wstring(L"a\0b\0\0", 5));

    auto big = query(key, L"Big");
    EXPECT_EQ(big.type, REG_QWORD);
    // hex(b) bytes are stored in file order, not read back as a number.
    EXPECT_EQ(big.data, (std::vector<BYTE>{8, 7, 6, 5, 4, 3, 2, 1}));

    // The escaped quote and the doubled backslash each become one character: 19 characters plus
    // the zero make 20.
    EXPECT_EQ(text(query(key, L"Quoted")), std::wstring(L"say \"hi\" in C:\\Temp\0", 20));
    // A null name and an empty name both select the @ default value.
    EXPECT_EQ(text(query(key, nullptr)), std::wstring(L"default\0", 8));
    EXPECT_EQ(text(query(key, L"")), std::wstring(L"default\0", 8));
    // The continued lines are joined and their leading spaces dropped, giving five bytes in order.
    EXPECT_EQ(query(key, L"Long").data, (std::vector<BYTE>{1, 2, 3, 4, 5}));
    EXPECT_EQ(RegCloseKey(key), 0);
}

TEST_F(Registry, KeysAndValueNamesIgnoreCase) {
    write(kSample);
    HKEY key = open(L"software\\KESTRELWORKS\\corvane");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(dword(query(key, L"enablemask")), 0xFu);
    RegCloseKey(key);
}

TEST_F(Registry, SubkeysOpenFromOpenedKeysAndAncestorsExist) {
    write(kSample);
    HKEY trace = open(L"SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace");
    // This path never appears as a header, yet it opens because a listed key lies below it.
    ASSERT_NE(trace, nullptr) << "an ancestor of a listed key exists";
    HKEY sub = nullptr;
    ASSERT_EQ(RegOpenKeyExW(trace, L"CvRescue", 0, KEY_QUERY_VALUE, &sub), 0);
    EXPECT_EQ(dword(query(sub, L"ContextMask")), 0xFFFFFFFFu);
    // A value of a subkey is not visible from its parent and gives the same code as a missing
    // value.
    EXPECT_EQ(query(trace, L"ContextMask").rc, 2) << "values belong to their own key only";
    HKEY same = nullptr;
    // A null subkey opens a second handle to the same key, which must be closed on its own.
    EXPECT_EQ(RegOpenKeyExW(sub, nullptr, 0, KEY_READ, &same), 0);
    EXPECT_EQ(RegCloseKey(same), 0);
    RegCloseKey(sub);
    RegCloseKey(trace);
}

TEST_F(Registry, SizeQueriesAndSmallBuffers) {
    write(kSample);
    HKEY key = open(L"SOFTWARE\\Kestrelworks\\Corvane");
    ASSERT_NE(key, nullptr);
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"ProductLocale", nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(size, 6 * sizeof(wchar_t));
    wchar_t small[3] = {L'x', L'x', L'x'};
    size = sizeof small;
    // A 6-byte buffer is too small: the call returns 234, sets size to the 12 bytes needed and
    // leaves the buffer untouched.
    EXPECT_EQ(RegQueryValueExW(key, L"ProductLocale", nullptr, &type, reinterpret_cast<BYTE*>(small), &size),
              234);
    EXPECT_EQ(size, 6 * sizeof(wchar_t));
    EXPECT_EQ(small[0], L'x') << "nothing written on 234";
    wchar_t exact[6];
    size = sizeof exact;
    EXPECT_EQ(RegQueryValueExW(key, L"ProductLocale", nullptr, &type, reinterpret_cast<BYTE*>(exact), &size),
              0);
    // The exact buffer holds the stored terminator, so the wstring constructor finds its end.
    EXPECT_EQ(std::wstring(exact), L"ru-RU");
    // With every output null, the call only reports whether the value exists.
    EXPECT_EQ(RegQueryValueExW(key, L"ProductLocale", nullptr, nullptr, nullptr, nullptr), 0);
    RegCloseKey(key);
}

TEST_F(Registry, ResultCodesOfFailures) {
    write(kSample);
    HKEY key = open(L"SOFTWARE\\Kestrelworks\\Corvane");
    ASSERT_NE(key, nullptr);
    // Seeded with a non-null value, so the check after the loop proves the failed opens wrote
    // null.
    HKEY out = reinterpret_cast<HKEY>(0x1);
    DWORD size = 4;
    BYTE buf[4];
    struct Case {
        const char* what;
        LONG got;
        LONG want;
    } cases[] = {
        {"missing key", RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Nope", 0, KEY_READ, &out), 2},
        {"key under wrong root",
         RegOpenKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Kestrelworks", 0, KEY_READ, &out), 2},
        {"missing value", query(key, L"Nope").rc, 2},
        {"null result", RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, nullptr), 87},
        {"bad options", RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0x1234, KEY_READ, &out), 87},
        {"write access", RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, 0xF003F, &out), 5},
        {"reserved set", RegQueryValueExW(key, L"Blob", &size, nullptr, buf, &size), 87},
        {"data without size", RegQueryValueExW(key, L"Blob", nullptr, nullptr, buf, nullptr), 87},
        {"null key", RegQueryValueExW(nullptr, L"Blob", nullptr, nullptr, nullptr, &size), 6},
        {"forged key",
         RegQueryValueExW(reinterpret_cast<HKEY>(buf), L"Blob", nullptr, nullptr, nullptr, &size), 6},
        {"forged parent", RegOpenKeyExW(reinterpret_cast<HKEY>(buf), L"X", 0, KEY_READ, &out), 6},
        {"create",
         RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\New", 0, nullptr, 0, KEY_READ, nullptr, &out,
                         nullptr),
         5},
        {"create without result",
         RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"X", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr), 87},
        {"leading backslash", RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"\\SOFTWARE", 0, KEY_READ, &out), 161},
        {"close forged", RegCloseKey(reinterpret_cast<HKEY>(buf)), 6},
        {"close root", RegCloseKey(HKEY_LOCAL_MACHINE), 0},
    };
    // Each case names itself in the failure message, because all the checks share one loop.
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    // Every open that wrote to out in the cases failed, so out must be null.
    EXPECT_EQ(out, nullptr) << "a failed open leaves no handle";
    EXPECT_EQ(RegCloseKey(key), 0);
    // A second close of the same handle gives the same code as closing a forged handle.
    EXPECT_EQ(RegCloseKey(key), 6) << "double close";
    EXPECT_EQ(registry_root(0), nullptr);
    EXPECT_EQ(registry_root(7), nullptr);
}

TEST_F(Registry, MissingFileIsARegistryWithoutKeys) {
    // No file written.
    EXPECT_EQ(open(L"SOFTWARE"), nullptr);
    HKEY root = nullptr;
    // Even without a file, an empty subkey opens the root itself, and no values are found in it.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"", 0, KEY_READ, &root), 0);
    EXPECT_EQ(query(root, L"x").rc, 2);
    RegCloseKey(root);
}

TEST_F(Registry, FileIsReadAgainForEachRootOpenButOpenedKeysKeepTheirView) {
    // Accepts the HKLM short form and LF line endings.
    write("[HKLM\\A]\n\"v\"=dword:1\n");
    HKEY first = open(L"A");
    ASSERT_NE(first, nullptr);
    write("[HKLM\\A]\n\"v\"=dword:2\n");
    HKEY second = open(L"A");
    ASSERT_NE(second, nullptr);
    // The first handle still sees 1 after the rewrite: a new open from a root rereads the file,
    // while keys opened earlier keep what they read.
    EXPECT_EQ(dword(query(first, L"v")), 1u);
    EXPECT_EQ(dword(query(second, L"v")), 2u);
    RegCloseKey(first);
    RegCloseKey(second);
}

TEST_F(Registry, MalformedLinesAreSkipped) {
    // Each line after "a" is broken in its own way. A malformed header also stops the values after
    // it from landing in the previous key, and a nine-digit dword does not fit in 32 bits.
    write("garbage line\n"
          "[HKLM\\Good]\n"
          "\"a\"=dword:1\n"
          "\"b\"=dword:123456789\n" // nine digits
          "\"c\"=dword:xyz\n"
          "\"d\"=hex:1,2,zz\n"
          "\"e\"=\"unterminated\n"
          "\"f\"=\"trailing\" junk\n"
          "\"g\" dword:1\n"
          "\"h\"=hex(2\n"
          "\"i\"=hex:01,\\\n"
          "\"j\"=dword:2\n"
          "[HKLM\\Broken\n"
          "\"k\"=dword:3\n"
          "[HKEY_NOWHERE\\X]\n"
          "\"l\"=dword:4\n"
          "[HKLM\\Good\\\\Twice]\n"
          "\"m\"=dword:5\n"
          "\"z\"=\"\xff\xfe bytes\"\n");
    HKEY key = open(L"Good");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(dword(query(key, L"a")), 1u);
    for (const wchar_t* bad : {L"b", L"c", L"d", L"e", L"f", L"g", L"h", L"k", L"l", L"m", L"z"})
        EXPECT_EQ(query(key, bad).rc, 2) << "value " << bad;
    // "i" swallowed the next line as its continuation, which made it malformed.
    EXPECT_EQ(query(key, L"i").rc, 2);
    // "j" was taken as the continuation of "i", so it never became a value of its own.
    EXPECT_EQ(query(key, L"j").rc, 2);
    RegCloseKey(key);
}

TEST_F(Registry, InvalidUtf8InAStringBecomesReplacementCharacters) {
    // The literal is split because "\xffb" would be read as a single hex escape.
    write("[HKLM\\K]\n\"z\"=\"a\xff"
          "b\"\n");
    HKEY key = open(L"K");
    ASSERT_NE(key, nullptr);
    // The invalid byte becomes one replacement character: a, replacement, b and the zero make 4.
    EXPECT_EQ(text(query(key, L"z")), std::wstring(L"a\xFFFD"
                                                   L"b\0",
                                                   4));
    RegCloseKey(key);
}

TEST_F(Registry, DeletionLinesRemoveKeysAndValues) {
    // "w"=- deletes one value, and [-HKLM\A\B] deletes the key with its values.
    write("[HKLM\\A\\B]\n\"v\"=dword:1\n\"w\"=dword:1\n\"w\"=-\n[-HKLM\\A\\B]\n[HKLM\\C]\n\"x\"=dword:9\n");
    EXPECT_EQ(open(L"A\\B"), nullptr);
    HKEY a = open(L"A");
    // The parent A exists only as an ancestor of the deleted key, and it still opens.
    ASSERT_NE(a, nullptr) << "deleting a key leaves its parent";
    RegCloseKey(a);
    write("[HKLM\\A]\n\"v\"=dword:1\n\"w\"=dword:1\n\"w\"=-\n");
    HKEY key = open(L"A");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(query(key, L"v").rc, 0);
    EXPECT_EQ(query(key, L"w").rc, 2);
    RegCloseKey(key);
}

TEST_F(Registry, ByteOrderMarksAndUtf16Files) {
    // The leading byte order mark is skipped, and the two UTF-8 bytes decode to the one wide
    // character asserted below.
    write("\xEF\xBB\xBF[HKLM\\U]\n\"v\"=\"\xD0\x96\"\n");
    HKEY key = open(L"U");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(text(query(key, L"v")), std::wstring(L"\x0416\0", 2));
    RegCloseKey(key);

    const std::u16string u16 =
        u"\xFEFFWindows Registry Editor Version 5.00\r\n[HKLM\\W]\r\n\"v\"=\"\x0416\"\r\n";
    std::string bytes;
    // Writes each code unit low byte first, giving a little-endian UTF-16 file that starts with
    // its byte order mark.
    for (char16_t c : u16) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    write(bytes);
    key = open(L"W");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(text(query(key, L"v")), std::wstring(L"\x0416\0", 2));
    RegCloseKey(key);
}

TEST_F(Registry, Regedit4HexStringsAreNarrowText) {
    // In a REGEDIT4 file, hex(2) bytes are one byte per character, so 4 bytes give 4 wide
    // characters including the zero.
    write("REGEDIT4\n[HKLM\\N]\n\"p\"=hex(2):25,54,25,00\n");
    HKEY key = open(L"N");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(text(query(key, L"p")), std::wstring(L"%T%\0", 4));
    RegCloseKey(key);
}

} // namespace
