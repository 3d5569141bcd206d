// Description lookup against message catalogs made for the test.
#include "base_test_support.h"

#include "base/cv_error.h"
#include "platform/last_error.h"
#include "platform/message_catalog.h"

using namespace basetest;

namespace {

// A catalog entry is a code line, one or more text lines, then a line holding only a dot;
// 0xE6060007 spans two lines, which come back joined by CR LF.
const std::string kCvErrorEnglish = "0xE6060001\n"
                                    "First %1, second %2, tenth %10.\n"
                                    ".\n"
                                    "0xE6060005\n"
                                    "At %1 reading %3 failed: %2.\n"
                                    ".\n"
                                    "0xE6060007\n"
                                    "Line one\n"
                                    "Line two\n"
                                    ".\n"
                                    "0xE6060008\n"
                                    "Lone % sign and 100%\n"
                                    ".\n"
                                    "0xE606000A\n"
                                    "Only in English.\n"
                                    ".\n";
// Only the first code exists here, so other codes check the fall back to a language that has them;
// this text has no tenth placeholder.
const std::string kCvErrorRussian = "0xE6060001\n"
                                    "Первый %1, второй %2.\n"
                                    ".\n";
// The system table also holds 0xE6060009, to show that product codes are never looked up here, and
// 0x00000005, for the last-error test.
const std::string kSystemEnglish = "0x2BAD0001\n"
                                   "System text %1.\n"
                                   ".\n"
                                   "0xC0020001\n"
                                   "From the system table.\n"
                                   ".\n"
                                   "0xE6060009\n"
                                   "Not where the product looks.\n"
                                   ".\n"
                                   "0x00000005\n"
                                   "Access is denied.\n"
                                   ".\n";
const std::string kWmiEnglish = "0x80041001\n"
                                "Generic WMI failure.\n"
                                ".\n";

class ErrorMessage : public ::testing::Test {
protected:
    // Catalogs are placed at root, then language folder, then the module's relative name plus
    // .msg, with system.msg as the system table; the wbem folder mirrors the module path.
    ErrorMessage() {
        for (const char* lang : {"en-US", "ru-RU"}) {
            std::filesystem::create_directories(root_.path() / lang / "wbem");
        }
        WriteFile(root_.path() / "en-US" / "CvError.dll.msg", kCvErrorEnglish);
        WriteFile(root_.path() / "ru-RU" / "CvError.dll.msg", kCvErrorRussian);
        WriteFile(root_.path() / "en-US" / "system.msg", kSystemEnglish);
        WriteFile(root_.path() / "en-US" / "wbem" / "wmiutils.dll.msg", kWmiEnglish);
        // Points lookups at this folder; the destructor sets the root back to empty text.
        platform::set_message_catalog_root(root_.str());
    }
    ~ErrorMessage() override { platform::set_message_catalog_root(""); }

    TempDir root_;
};

TEST_F(ErrorMessage, ModuleInsertsAndResidue) {
    const wchar_t* two[] = {L"a", L"b"};
    struct Case {
        DWORD code;
        const wchar_t* const* inserts;
        unsigned count;
        std::wstring text;
    };
    // With no inserts at all, the placeholders are removed as residue together with the space
    // before them, so 0xE6060005 loses its spaces, while 0xE6060001 with two inserts keeps tenth
    // followed by a space.
    const Case cases[] = {
        // Missing inserts up to the tenth are empty texts.
        {0xE6060001u, two, 2, L"First a, second b, tenth ."},
        {0xE6060005u, nullptr, 0, L"At reading failed:."},
        {0xE6060007u, nullptr, 0, L"Line one\r\nLine two"},
        {0xE6060008u, nullptr, 0, L"Lone sign and 100"},
        {0x2BAD0001u, nullptr, 0, L"System text."},
        // No NtDll.dll catalog: the system table answers.
        {0xC0020001u, nullptr, 0, L"From the system table."},
        {0x80041001u, nullptr, 0, L"Generic WMI failure."},
        // The product module has no such text, and the system table is not asked.
        {0xE6060009u, nullptr, 0, CvBase::FormatErrorCode(0xE6060009u)},
        {0x2BAD0002u, nullptr, 0, CvBase::FormatErrorCode(0x2BAD0002u)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CvBase::FormatErrorMessage(c.code, c.inserts, c.count), c.text) << std::hex << c.code;
    }
}

TEST_F(ErrorMessage, RaisedErrorsCarryTheTexts) {
    try {
        // The two inserts fill %1 and %2 as given, including spaces and the # sign, and the
        // unfilled %10 becomes empty.
        CvBase::RaiseError(0xE6060001u, L"f.cpp", 1, L"f", L"0x80040205 (2147746309)", L"IDispatch error #5");
    } catch (CvBase::CCvError& error) {
        EXPECT_STREQ(error.GetDescription(),
                     L"First 0x80040205 (2147746309), second IDispatch error #5, tenth .");
    }
    SetLastError(5);
    try {
        // For the all-ones code, the description comes from last error 5 in system.msg, while
        // GetCode still returns the all-ones code.
        CvBase::RaiseError(0xFFFFFFFFu, nullptr, 0, nullptr);
    } catch (CvBase::CCvError& error) {
        EXPECT_EQ(error.GetCode(), 0xFFFFFFFFu);
        EXPECT_STREQ(error.GetDescription(), L"Access is denied.");
    }
}

// The language is fixed on first use: each case runs in a fresh copy of the program.
TEST_F(ErrorMessage, LanguageOfTheProductLocaleThenAny) {
    // The threadsafe style runs each child by re-executing the test program, so each case starts
    // with no language fixed yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\r\n";
    struct Case {
        const char* locale;
        DWORD code;
        std::wstring text;
    };
    const Case cases[] = {
        {"ru-RU", 0xE6060001u, L"Первый a, второй b."},
        {"en-US", 0xE6060001u, L"First a, second b, tenth ."},
        // No German catalog, and no Russian text: whatever language has it.
        {"de-DE", 0xE6060001u, L"First a, second b, tenth ."},
        {"ru-RU", 0xE606000Au, L"Only in English."},
    };
    // LC_ALL stays the same in every case, so only the ProductLocale value changes between cases.
    ScopedEnv lc_all("LC_ALL", "en_US.UTF-8");
    const wchar_t* two[] = {L"a", L"b"};
    for (const Case& c : cases) {
        ScopedRegistry registry(key + "\"ProductLocale\"=\"" + c.locale + "\"\r\n");
        // The comparison runs inside the child and comes back as its exit status; 0 means the text
        // matched.
        EXPECT_EXIT(std::exit(CvBase::FormatErrorMessage(c.code, two, 2) == c.text ? 0 : 1),
                    ::testing::ExitedWithCode(0), "")
            << c.locale << " " << std::hex << c.code;
    }
}

} // namespace
