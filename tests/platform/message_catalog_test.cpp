/*
 * Tests the message layer: parsing of catalog files, FormatMessageW on literal text, and lookup of
 * messages by module, language and system table. A catalog entry is a hexadecimal code line, then
 * the message lines, then a line holding a single dot. The Catalogs fixture points the catalog
 * root at a temporary folder and pins the thread list and the user locale, so the language chosen
 * depends only on the files each test writes. ShippedCatalogs resets the root to its default and
 * checks the catalogs found beside the executable.
 */
#include "platform/message_catalog.h"

#include "platform/last_error.h"
#include "platform/locale.h"
#include "platform/message_text.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using platform::msg::parse_catalog;

TEST(CatalogFile, ParsesBlocksCommentsAndEscapedDots) {
    // Comment and blank lines between entries are skipped, as is the leading byte-order mark. A
    // code may carry a name after it or lack the 0x prefix. Inside a message "#" is plain text,
    // ".." stands for a line starting with one dot, and every line ends in CRLF whatever ending
    // the file used.
    const auto m = parse_catalog("\xEF\xBB\xBF# comment\r\n"
                                 "\r\n"
                                 "0x00000002 ERROR_FILE_NOT_FOUND\r\n"
                                 "First line\r\n"
                                 "\r\n"
                                 "..third\r\n"
                                 ".\r\n"
                                 "e6060001\n"
                                 "# not a comment inside a message\n"
                                 ".\n"
                                 "0x3\n"
                                 ".\n");
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m.at(2), L"First line\r\n\r\n.third\r\n");
    EXPECT_EQ(m.at(0xE6060001u), L"# not a comment inside a message\r\n");
    // An entry with no message lines reads as a single CRLF.
    EXPECT_EQ(m.at(3), L"\r\n");
}

TEST(CatalogFile, SkipsBadCodeLinesAndDropsAnUnfinishedMessage) {
    // Nine hexadecimal digits do not fit in 32 bits, and "zz" and "0x5zz" are not codes, so all
    // three lines are passed over. The second entry for 0x10 replaces the first, and 0x11 is
    // dropped because no dot line closes it.
    const auto m = parse_catalog("0x123456789\n" // nine digits
                                 "zz\n"
                                 "0x5zz\n"
                                 "0x10\nkept\n.\n"
                                 "0x10\nreplaced\n.\n"
                                 "0x11\nnever closed\n");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at(0x10), L"replaced\r\n");
}

TEST(CatalogFile, DecodesUtf8) {
    const auto m = parse_catalog("0x1\n\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB\n.\n");
    // Four two-byte UTF-8 sequences become four wide characters, followed by the CRLF that every
    // line gets.
    EXPECT_EQ(m.at(1), L"\x0424\x0430\x0439\x043B\r\n");
}

// FormatMessageW on a literal with an argument array.
std::wstring from_string(const wchar_t* text, std::vector<const wchar_t*> args = {}, DWORD extra = 0) {
    // The argument array holds pointer-sized entries: strings as pointers, and numbers cast to
    // pointers as the cases below build them. A zero result becomes "<fail N>" with the last
    // error, so failures compare as text.
    wchar_t buf[512];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | extra, text,
                                   0, 0, buf, 512, args.data());
    return n ? std::wstring(buf, n) : L"<fail " + std::to_wstring(GetLastError()) + L">";
}

TEST(FormatMessage, InsertsAndEscapes) {
    // Numeric inserts travel as pointer-sized integers cast to the array's element type.
    const auto num = reinterpret_cast<const wchar_t*>(std::uintptr_t{255});
    const auto neg = reinterpret_cast<const wchar_t*>(static_cast<std::uintptr_t>(-5));
    // %N picks argument N in any order. !spec! applies a printf-style format in which * takes
    // width and precision from the next arguments, so %1!*.*s! reads 4, 1 and "ab" and gives "
    // a". %n gives CRLF, and %r, %t and %b give CR, tab and space. % before any other character
    // gives that character, %0 ends the output, and a lone trailing % is dropped. Insert numbers
    // stop after two digits, so %100 is argument 10 followed by "0". !S! reads a narrow string,
    // and null gives "(null)".
    struct Case {
        std::wstring got, want;
    } cases[] = {
        {from_string(L"a %1 b %2", {L"x", L"y"}), L"a x b y"},
        {from_string(L"%2%1", {L"x", L"y"}), L"yx"},
        {from_string(L"%1!5s!|%1!-3s!|", {L"x"}), L"    x|x  |"},
        {from_string(L"%1!08X! %1!d! %1!x!", {num}), L"000000FF 255 ff"},
        {from_string(L"%1!d!", {neg}), L"-5"},
        {from_string(L"%1!I64d!", {neg}), L"-5"},
        {from_string(L"%1!*s!", {reinterpret_cast<const wchar_t*>(std::uintptr_t{4}), L"ab"}), L"  ab"},
        {from_string(L"%1!*.*s!|", {reinterpret_cast<const wchar_t*>(std::uintptr_t{4}),
                                    reinterpret_cast<const wchar_t*>(std::uintptr_t{1}), L"ab"}),
         L"   a|"},
        {from_string(L"line%nnext"), L"line\r\nnext"},
        {from_string(L"100%% %. %! % end"), L"100% . !  end"},
        {from_string(L"cut here%0 not shown"), L"cut here"},
        {from_string(L"%r%t%b|"), L"\r\t |"},
        {from_string(L"%10 and %1", {L"a", L"b", L"c", L"d", L"e", L"f", L"g", L"h", L"i", L"J"}),
         L"J and a"},
        {from_string(L"%100", {L"a", L"b", L"c", L"d", L"e", L"f", L"g", L"h", L"i", L"J"}), L"J0"},
        {from_string(L"%1!S!", {reinterpret_cast<const wchar_t*>("narrow")}), L"narrow"},
        {from_string(L"%1", {nullptr}), L"(null)"},
        {from_string(L"%1!f!", {L"x"}), L"<fail 87>"},
        {from_string(L"%1!d%s!", {L"x"}), L"<fail 87>"},
        {from_string(L"%1!n!", {L"x"}), L"<fail 87>"},
        {from_string(L"%1!s", {L"x"}), L"<fail 87>"},
        {from_string(L"trailing %"), L"trailing "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(FormatMessage, IgnoreInsertsCopiesTheTextAsItStands) {
    wchar_t buf[64];
    // Every escape, %0 included, must be copied unchanged.
    const wchar_t* text = L"file %1 at %2!d!%n100%%%0";
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, text, 0, 0,
                                   buf, 64, nullptr);
    EXPECT_EQ(std::wstring(buf, n), text);
}

TEST(FormatMessage, MaxWidthTurnsLineBreaksIntoSpacesAndWraps) {
    // The mask turns the source's CRLF into a space, while %n still breaks the line.
    EXPECT_EQ(from_string(L"one\r\ntwo%nthree", {}, FORMAT_MESSAGE_MAX_WIDTH_MASK), L"one two\r\nthree");
    // A width of 9 wraps at a space so that no line exceeds nine characters; "aaaa bbbb" fills
    // exactly nine.
    EXPECT_EQ(from_string(L"aaaa bbbb cccc", {}, 9), L"aaaa bbbb\r\ncccc");
}

// Passes the address of a real va_list, the form used when ARGUMENT_ARRAY is not set.
DWORD from_va(wchar_t* buf, DWORD size, const wchar_t* text, ...) {
    va_list ap;
    va_start(ap, text);
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING, text, 0, 0, buf, size, &ap);
    va_end(ap);
    return n;
}

TEST(FormatMessage, VaListInsertsInAnyOrder) {
    wchar_t buf[128];
    // An insert without a spec reads a wide string. %1 appears twice and %3 comes before %2, so
    // arguments are fetched by number rather than read in sequence.
    const DWORD n = from_va(buf, 128, L"%3!u! %1 %2!08X! %1", L"first", 0xBEEFu, 7u);
    EXPECT_EQ(std::wstring(buf, n), L"7 first 0000BEEF first");
}

TEST(FormatMessage, BufferSizesAndAllocation) {
    wchar_t small[4];
    SetLastError(0);
    // The buffer size counts the terminator: four characters need 5, and the return value of 4
    // leaves the terminator out.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, L"four", 0, 0, small, 4, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    wchar_t exact[5];
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, L"four", 0, 0, exact, 5, nullptr), 4u);
    EXPECT_EQ(std::wstring(exact), L"four");

    wchar_t* allocated = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is the address of a pointer that receives the
    // memory, which is freed with LocalFree; LocalFree returns null on success.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, L"allocated",
                                   0, 0, reinterpret_cast<wchar_t*>(&allocated), 0, nullptr);
    ASSERT_EQ(n, 9u);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::wstring(allocated), L"allocated");
    EXPECT_EQ(LocalFree(allocated), nullptr);

    // The pointer and the last error start as non-null and 5, so the test sees both overwritten:
    // an empty result leaves null and ERROR_SUCCESS.
    allocated = reinterpret_cast<wchar_t*>(&exact);
    SetLastError(5);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, L"%0 nothing", 0, 0,
                             reinterpret_cast<wchar_t*>(&allocated), 0, nullptr),
              0u);
    EXPECT_EQ(allocated, nullptr) << "an empty result allocates nothing";
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    // A null buffer without ALLOCATE_BUFFER fails, and flags of 0 name no message source.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, L"x", 0, 0, nullptr, 5, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FormatMessageW(0, L"x", 0, 0, exact, 5, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // "%1" fails when ARGUMENT_ARRAY is set but no array is passed.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, L"%1", 0, 0, exact,
                             5, nullptr),
              0u)
        << "inserts without arguments";
}

TEST(FormatMessage, OverlongResultFails) {
    std::vector<const wchar_t*> args{L"x"};
    std::wstring text;
    // Twenty inserts, each padded to 9999 characters, ask for 199980 characters; this is refused
    // even though the call may allocate.
    for (int i = 0; i < 20; ++i)
        text += L"%1!9999s!";
    wchar_t* out = nullptr;
    SetLastError(0);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             text.c_str(), 0, 0, reinterpret_cast<wchar_t*>(&out), 0, args.data()),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// A catalog folder of the test's own, with the thread's and user's languages pinned.
class Catalogs : public ::testing::Test {
protected:
    // LC_ALL and LC_MESSAGES are removed, LANG is set to "C" so no user locale exists, and the
    // thread list is cleared. Only LANG is saved for TearDown.
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-msg-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        platform::set_message_catalog_root(root_.string());
        const char* lang = std::getenv("LANG");
        saved_lang_ = lang ? lang : "";
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "C", 1);
        SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, nullptr);
    }
    void TearDown() override {
        // An empty root returns the lookup to its default location.
        platform::set_message_catalog_root("");
        SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, nullptr);
        if (saved_lang_.empty())
            unsetenv("LANG");
        else
            setenv("LANG", saved_lang_.c_str(), 1);
        fs::remove_all(root_);
    }
    // The file name may contain folders, which are created under root/locale first.
    void catalog(const std::string& locale, const std::string& file, const std::string& text) {
        fs::create_directories((root_ / locale / file).parent_path());
        std::ofstream(root_ / locale / file) << text;
    }
    // Inserts are ignored, so message text comes back as stored; a zero result becomes "<fail N>"
    // with the last error.
    std::wstring format(HMODULE m, DWORD id, DWORD lang, DWORD flags = FORMAT_MESSAGE_FROM_HMODULE) {
        wchar_t buf[256];
        const DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_IGNORE_INSERTS, m, id, lang, buf, 256, nullptr);
        return n ? std::wstring(buf, n) : L"<fail " + std::to_wstring(GetLastError()) + L">";
    }
    fs::path root_;
    std::string saved_lang_;
};

TEST_F(Catalogs, ModuleWithoutAnyCatalogFailsLikeAMissingLibrary) {
    SetLastError(0);
    // The test root holds no catalog for this name, so the load fails with ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryExW(L"ActiveDS.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // Names that climb out of the root, absolute paths, drive paths, empty path parts and the
    // empty name all fail with that same code.
    for (const wchar_t* bad :
         {L"..\\escape.dll", L"/etc/passwd", L"C:\\Windows\\x.dll", L"a\\\\b.dll", L""}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(bad, nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    }
    EXPECT_EQ(LoadLibraryExW(nullptr, nullptr, 0), nullptr);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST_F(Catalogs, ModuleNamesWithFoldersCaseAndDefaultExtension) {
    catalog("en-US", "wbem/wmiutils.dll.msg", "0x80041001\nwmi\n.\n");
    catalog("en-US", "ntdll.dll.msg", "0xC0020001\nnt\n.\n");
    // A backslash in the module name maps to a subfolder of the catalog.
    HMODULE wmi = LoadLibraryExW(L"wbem\\wmiutils.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(wmi, nullptr);
    EXPECT_EQ(format(wmi, 0x80041001, 0), L"wmi\r\n");
    // Names match without regard to case, and a name without an extension gets ".dll", with or
    // without LOAD_LIBRARY_AS_DATAFILE.
    HMODULE nt = LoadLibraryExW(L"NtDll.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nt, nullptr);
    HMODULE nt2 = LoadLibraryExW(L"ntdll", nullptr, 0);
    ASSERT_NE(nt2, nullptr);
    // Each load returns a handle that needs its own FreeLibrary.
    EXPECT_TRUE(FreeLibrary(wmi));
    EXPECT_TRUE(FreeLibrary(nt));
    EXPECT_TRUE(FreeLibrary(nt2));
    EXPECT_FALSE(FreeLibrary(nt2)) << "double free is refused";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The test labels 6 as the bad-handle result.
    EXPECT_EQ(format(nt2, 0xC0020001, 0), L"<fail 6>") << "a freed module is a bad handle";
}

TEST_F(Catalogs, LanguageChoice) {
    catalog("en-US", "M.dll.msg", "0x1\nen one\n.\n0x2\nen two\n.\n");
    catalog("ru-RU", "M.dll.msg", "0x1\nru one\n.\n");
    catalog("de-DE", "M.dll.msg", "0x1\nde one\n.\n0x3\nde three\n.\n");
    HMODULE m = LoadLibraryExW(L"M.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr);

    // The neutral id 0x19 matches ru-RU, because 1049 is 0x419 and its low ten bits are 0x19. By
    // the case labels, 1815 means the module has no catalog for that language or the message is
    // missing from it, and 317 means no catalog holds the id.
    struct Case {
        const char* what;
        DWORD id, lang;
        std::wstring want;
    } explicit_cases[] = {
        {"exact language", 1, 1049, L"ru one\r\n"},
        {"neutral id matches the language", 1, 0x19, L"ru one\r\n"},
        {"language the module lacks", 1, 1036, L"<fail 1815>"},
        {"message missing in that language", 2, 1049, L"<fail 1815>"},
        {"message missing everywhere", 9, 1049, L"<fail 317>"},
        {"en-US by id", 2, 1033, L"en two\r\n"},
    };
    for (const auto& c : explicit_cases)
        EXPECT_EQ(format(m, c.id, c.lang), c.want) << c.what;

    // Language 0: no thread languages, no user locale -> en-US, then any catalog.
    EXPECT_EQ(format(m, 1, 0), L"en one\r\n");
    // Id 3 exists only in the de-DE catalog, so the search goes on to any catalog that holds it.
    EXPECT_EQ(format(m, 3, 0), L"de three\r\n");
    EXPECT_EQ(format(m, 9, 0), L"<fail 317>");
    // LANG now supplies a user locale, which is tried before en-US.
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(format(m, 1, 0), L"de one\r\n") << "user locale before en-US";
    EXPECT_EQ(format(m, 2, 0), L"en two\r\n") << "falls through to en-US";
    // fr-FR has no catalog and is skipped, so ru-RU is tried next.
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"fr-FR\0ru-RU\0", nullptr));
    EXPECT_EQ(format(m, 1, 0), L"ru one\r\n") << "thread languages first";
    // 0x400 takes the user locale and skips the thread list.
    EXPECT_EQ(format(m, 1, 0x400), L"de one\r\n") << "user default language id";
    FreeLibrary(m);
}

TEST_F(Catalogs, SystemTableAnswersWrappedWin32Codes) {
    catalog("en-US", "system.msg", "0x5\ndenied\n.\n0x80070005\nown text\n.\n0x80004005\nfail\n.\n");
    EXPECT_EQ(format(nullptr, 5, 0, FORMAT_MESSAGE_FROM_SYSTEM), L"denied\r\n");
    // An entry for the wrapped code itself takes precedence.
    EXPECT_EQ(format(nullptr, 0x80070005, 0, FORMAT_MESSAGE_FROM_SYSTEM), L"own text\r\n");
    catalog("en-US", "system.msg", "0x5\ndenied\n.\n");
    platform::set_message_catalog_root(root_.string()); // the system table is read once per root
    // Without that entry, a 0x8007 code falls back to its low 16 bits, here 5.
    EXPECT_EQ(format(nullptr, 0x80070005, 0, FORMAT_MESSAGE_FROM_SYSTEM), L"denied\r\n");
    // Only the 0x8007 prefix is unwrapped; 0x80040005 and 0x00070005 are looked up as they stand.
    EXPECT_EQ(format(nullptr, 0x80040005, 0, FORMAT_MESSAGE_FROM_SYSTEM), L"<fail 317>");
    EXPECT_EQ(format(nullptr, 0x00070005, 0, FORMAT_MESSAGE_FROM_SYSTEM), L"<fail 317>");
    // The test root holds no ru-RU system catalog.
    EXPECT_EQ(format(nullptr, 5, 1049, FORMAT_MESSAGE_FROM_SYSTEM), L"<fail 1815>");

    catalog("en-US", "P.dll.msg", "0x7\nproduct\n.\n");
    HMODULE p = LoadLibraryExW(L"P.dll", nullptr, 0);
    ASSERT_NE(p, nullptr);
    const DWORD both = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
    EXPECT_EQ(format(p, 7, 0, both), L"product\r\n");
    // With both flags, the module is searched first and the system table second.
    EXPECT_EQ(format(p, 5, 0, both), L"denied\r\n") << "module first, then the system table";
    FreeLibrary(p);
}

// The shipped catalogs, as the program finds them beside the executable.
class ShippedCatalogs : public ::testing::Test {
protected:
    // The empty root selects the default catalogs found beside the executable.
    void SetUp() override { platform::set_message_catalog_root(""); }
    // The allocated result is freed whether or not the call succeeded; on failure out stays null
    // and an empty string is returned.
    std::wstring text(HMODULE m, DWORD id, DWORD lang, DWORD flags) {
        wchar_t* out = nullptr;
        const DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                       m, id, lang, reinterpret_cast<wchar_t*>(&out), 0, nullptr);
        std::wstring r = n ? std::wstring(out, n) : L"";
        LocalFree(out);
        return r;
    }
};

TEST_F(ShippedCatalogs, EverySystemCodeTheProgramUsesHasEnglishAndRussianText) {
    // Each code must have text longer than four characters that ends in CRLF, in both languages.
    const DWORD codes[] = {1,           2,           3,           4,           5,           6,
                           8,           11,          13,          14,          19,          21,
                           29,          30,          31,          32,          33,          34,
                           38,          50,          80,          87,          112,         122,
                           123,         126,         127,         145,         161,         170,
                           183,         206,         234,         259,         317,         995,
                           1064,        1117,        1460,        1785,        1815,        4317,
                           0x80004005u, 0x8007000Eu, 0x80070057u, 0x8000FFFFu, 0x80004001u, 0x80004003u,
                           0x80010106u, 0x80070002u, 0x80070005u};
    for (DWORD lang : {1033u, 1049u}) {
        for (DWORD code : codes) {
            const std::wstring t = text(nullptr, code, lang, FORMAT_MESSAGE_FROM_SYSTEM);
            EXPECT_GT(t.size(), 4u) << std::hex << code << " in " << std::dec << lang;
            EXPECT_EQ(t.substr(t.size() - 2), L"\r\n");
        }
    }
    // Code 5 must have a different text in each language rather than one text shared by both.
    EXPECT_NE(text(nullptr, 5, 1033, FORMAT_MESSAGE_FROM_SYSTEM),
              text(nullptr, 5, 1049, FORMAT_MESSAGE_FROM_SYSTEM));
}

TEST_F(ShippedCatalogs, ProductModuleHasEveryProductCode) {
    HMODULE m = LoadLibraryExW(L"CvError.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(m, nullptr) << platform::message_catalog_root();
    // Two codes plus the 25 from 0xE6060001 to 0xE6060019 inclusive make 27.
    std::vector<DWORD> codes{0xE6280003u, 0xE6280004u};
    for (DWORD c = 0xE6060001u; c <= 0xE6060019u; ++c)
        codes.push_back(c);
    for (DWORD lang : {1033u, 1049u}) {
        for (DWORD code : codes)
            EXPECT_GT(text(m, code, lang, FORMAT_MESSAGE_FROM_HMODULE).size(), 3u) << std::hex << code;
    }
    // The access violation text takes its three inserts.
    const wchar_t* args[] = {L"00000000DEADBEEF", L"read", L"0000000000000010"};
    wchar_t buf[256];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, m,
                                   0xE6060005u, 1033, buf, 256, args);
    const std::wstring t(buf, n);
    EXPECT_NE(t.find(L"00000000DEADBEEF"), std::wstring::npos);
    EXPECT_NE(t.find(L"read"), std::wstring::npos);
    EXPECT_NE(t.find(L"0000000000000010"), std::wstring::npos);
    // No % remaining means all three inserts were replaced.
    EXPECT_EQ(t.find(L'%'), std::wstring::npos);
    FreeLibrary(m);
}

} // namespace
