/*
 * Exercises CCvError's keyed text entries and the helpers around them. It covers raising and
 * catching, the CR LF separated dump built from sorted entries, the debug-info multi-string,
 * parsing the code, copies, and the placeholder and module-selection rules of message lookup.
 * Inspect derives from CCvError only to reach the protected Entry accessor, so tests can read or
 * overwrite single entries. Lines splits a dump into lines, and Raised turns a thrown error into
 * an Inspect.
 */
#include "base/cv_error.h"
#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using CvBase::CCvError;

namespace {

// Reads entries the way a derived error may.
class Inspect : public CCvError {
public:
    explicit Inspect(const CCvError& error) : CCvError(error) {}
    using CCvError::CCvError;
    // Returns a writable reference, so a test can replace an entry's text, as
    // GetCodeParsesTheCodeText does with Code.
    std::wstring& At(const wchar_t* key) { return Entry(key); }
};

std::vector<std::wstring> Lines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    // Cuts at each CR LF and drops the pair: A, CR LF, B, CR LF gives the lines A and B, and start
    // ends at 6, the text's size.
    for (std::size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    // Every line, the last included, must end in CR LF; trailing text would leave start short of
    // the size.
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return lines;
}

// RaiseError must throw; the caught error is copied into an Inspect inside the handler, and the
// blank error after ADD_FAILURE exists only so the function returns a value.
Inspect Raised(DWORD code, const wchar_t* file, int line, const wchar_t* function) {
    try {
        CvBase::RaiseError(code, file, line, function);
    } catch (CCvError& error) {
        return Inspect(error);
    }
    ADD_FAILURE() << "RaiseError returned";
    return Inspect(0, nullptr, 0, nullptr);
}

TEST(CvError, RaisedErrorHoldsPlaceAndDescriptionInKeyOrder) {
    Inspect error = Raised(87, L"src/x.cpp", 12, L"ns::Function");
    EXPECT_EQ(error.GetCode(), 87u);
    const std::wstring description = error.GetDescription();
    EXPECT_EQ(description, CvBase::FormatErrorMessage(87));
    EXPECT_FALSE(description.empty());
    // The description holds no CR or LF, so it fills exactly one dump line.
    EXPECT_EQ(description.find_first_of(L"\r\n"), std::wstring::npos);

    // Entries appear sorted by key, Code through Line, each as key, colon, space, text; 87 prints
    // as 0x00000057.
    const std::vector<std::wstring> expected = {
        L"Code: 0x00000057", L"Description: " + description, L"File: src/x.cpp", L"Function: ns::Function",
        L"Line: 12",
    };
    EXPECT_EQ(Lines(error.GetDump()), expected);
    const std::wstring report = error.GetReport();
    // After GetDump has stored the Dump entry, GetReport returns that same text.
    EXPECT_EQ(report, error.At(L"Dump"));
}

TEST(CvError, WithoutPlaceOnlyCodeAndDescription) {
    // With file, line and function all absent, no place entries are added, leaving only Code and
    // Description.
    Inspect error(0x2BADC0DEu, nullptr, 0, nullptr);
    const std::vector<std::wstring> lines = Lines(error.GetDump());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"Code: 0x2BADC0DE");
    EXPECT_EQ(lines[1].rfind(L"Description: ", 0), 0u);
    const wchar_t* info = error.GetDebugInfo();
    EXPECT_EQ(info[0], L'\0') << "an empty list";
}

TEST(CvError, EmptyFileIsKeptNegativeLineIsSigned) {
    // Empty strings still create File and Function entries, and the line prints signed, so -3
    // stays -3.
    Inspect error(5, L"", -3, L"");
    const std::vector<std::wstring> lines = Lines(error.GetDump());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], L"File: ");
    EXPECT_EQ(lines[3], L"Function: ");
    EXPECT_EQ(lines[4], L"Line: -3");
}

TEST(CvError, DumpIsRebuiltWithoutTheEarlierDump) {
    Inspect error(87, L"a.cpp", 1, L"f");
    const std::wstring first = error.GetDump();
    // The first call stores a Dump entry; the second must skip it, or the dump would contain the
    // earlier dump.
    const std::wstring second = error.GetDump();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.find(L"Dump:"), std::wstring::npos);
}

TEST(CvError, DebugInfoIsAMultiStringAndJoinsTheDump) {
    Inspect error(87, L"src/x.cpp", 12, L"ns::Function");
    // The length 45 is given because the text holds NULs; the NUL before 12 uses three octal
    // digits so the 12 is not read into the escape. Pairs come in File, Line, Function order,
    // unlike the sorted dump.
    const std::wstring expected_info(L"File\0src/x.cpp\0Line\00012\0Function\0ns::Function\0", 45);
    const wchar_t* info = error.GetDebugInfo();
    EXPECT_EQ(error.At(L"DebugInfo"), expected_info);
    // The second call returns the same pointer because the multi-string is kept as the DebugInfo
    // entry and handed out from there.
    EXPECT_EQ(info, error.GetDebugInfo()) << "kept, not rebuilt";
    // The list ends with an empty string.
    EXPECT_EQ(info[expected_info.size()], L'\0');

    error.GetDump();
    const std::wstring dump = error.At(L"Dump");
    // Once stored, DebugInfo sorts between Code and Description, and its embedded NULs go into
    // that dump line as they are.
    const std::wstring debug_line = L"\r\nDebugInfo: " + expected_info + L"\r\nDescription: ";
    EXPECT_NE(dump.find(debug_line), std::wstring::npos);
    EXPECT_EQ(dump.rfind(L"Code: 0x00000057\r\n", 0), 0u);
}

TEST(CvError, CopyOwnsItsText) {
    auto* original = new Inspect(87, L"a.cpp", 7, L"f");
    // The copy is made before the original builds its dump, yet its own dump still matches after
    // the original is deleted, so it holds its own entries.
    CCvError copy(*original);
    const std::wstring dump = original->GetDump();
    delete original;
    EXPECT_EQ(std::wstring(copy.GetDump()), dump);
}

TEST(CvError, GetCodeParsesTheCodeText) {
    struct Case {
        const wchar_t* text;
        DWORD code;
    };
    // GetCode reads the hex digits after 0x in the Code text; an empty text or a bare 0x yields 0,
    // and eight f digits yield 0xFFFFFFFF.
    const Case cases[] = {
        {L"", 0},
        {L"0x", 0},
        {L"0x5", 5},
        {L"0x00000057", 87},
        {L"0xE6060005", 0xE6060005u},
        {L"0xffffffff", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        Inspect error(1, nullptr, 0, nullptr);
        // Replacing the entry after construction shows that GetCode parses the text rather than
        // keeping the number it was built with.
        error.At(L"Code") = c.text;
        EXPECT_EQ(error.GetCode(), c.code)
            << "code text \"" << std::string(c.text, c.text + wcslen(c.text)) << '"';
    }
}

TEST(CvError, AllOnesCodeTakesTheLastError) {
    SetLastError(5);
    // The all-ones code stays as the Code text, while the description comes from the last error,
    // 5, read at construction.
    Inspect error(0xFFFFFFFFu, nullptr, 0, nullptr);
    EXPECT_EQ(error.At(L"Code"), L"0xFFFFFFFF");
    EXPECT_EQ(std::wstring(error.GetDescription()), CvBase::FormatErrorMessage(5));
    SetLastError(87);
    // FormatErrorMessage resolves the all-ones code when it is called, so it now gives the text
    // for 87.
    EXPECT_EQ(CvBase::FormatErrorMessage(0xFFFFFFFFu), CvBase::FormatErrorMessage(87));
}

TEST(CvError, RaiseFormsCarryTheirInserts) {
    try {
        CvBase::RaiseError(0x2BADC0DEu, L"f.cpp", 3, L"g", L"one", L"two");
    } catch (CCvError& error) {
        EXPECT_EQ(error.GetCode(), 0x2BADC0DEu);
        // This code has no message text, so even with two inserts the description is the
        // FormatErrorCode fallback.
        EXPECT_EQ(std::wstring(error.GetDescription()), CvBase::FormatErrorCode(0x2BADC0DEu));
    }
    try {
        CvBase::RaiseError(0x2BADC0DEu, L"f.cpp", 3, L"g", L"1", L"2", L"3", L"4");
    } catch (CCvError& error) {
        EXPECT_EQ(error.GetCode(), 0x2BADC0DEu);
    }
    try {
        CV_RAISE(14, L"ns::Here");
    } catch (CCvError& error) {
        Inspect inspect(error);
        EXPECT_EQ(inspect.At(L"Function"), L"ns::Here");
        // The compiler's name of the file, relative to the repository root.
        EXPECT_EQ(inspect.At(L"File"), L"tests/base/cv_error_test.cpp");
    }
}

TEST(FormatErrorCode, HexAndDecimal) {
    // The format is 0x and eight upper-case hex digits, then the unsigned decimal in parentheses.
    EXPECT_EQ(CvBase::FormatErrorCode(87), L"0x00000057 (87)");
    EXPECT_EQ(CvBase::FormatErrorCode(0), L"0x00000000 (0)");
    EXPECT_EQ(CvBase::FormatErrorCode(0xFFFFFFFFu), L"0xFFFFFFFF (4294967295)");
    EXPECT_EQ(CvBase::FormatErrorCode(0xE6060005u), L"0xE6060005 (3859152901)");
}

TEST(FormatErrorMessage, CodeWithoutTextFallsBackToTheCode) {
    // No module and no system text for these; a missing module is not an error.
    for (DWORD code : {0x2BADC0DEu, 0xC002FFFFu, 0x8004FFF0u}) {
        EXPECT_EQ(CvBase::FormatErrorMessage(code), CvBase::FormatErrorCode(code));
    }
}

TEST(FormatErrorMessage, RemovesPlaceholderResidue) {
    struct Case {
        const wchar_t* text;
        const wchar_t* result;
    };
    // Each % is removed with the digits right after it and one space right before it; a space
    // after it and text past the digits, such as !s!, stay. So x %1 %2. loses both the space-%1
    // and the space-%2 and becomes x.
    const Case cases[] = {
        {L"The value %1.", L"The value."},
        {L"a % b", L"a b"},
        {L"ends with%", L"ends with"},
        {L"%1 first", L" first"},
        {L"x %1 %2.", L"x."},
        {L"keep 100%% sure", L"keep 100 sure"},
        {L"a %12b", L"ab"},
        {L"%", L""},
        {L" %", L""},
        {L"%1!s! left", L"!s! left"},
        {L"no placeholders", L"no placeholders"},
    };
    for (const Case& c : cases) {
        std::wstring text = c.text;
        CvBase::RemovePlaceholderResidue(text);
        EXPECT_EQ(text, c.result);
    }
}

TEST(FormatErrorMessage, SelectsTheMessageModuleByCode) {
    struct Case {
        DWORD code;
        const wchar_t* module;
    };
    // The table pins the boundaries: 0x80005000 to 0x80005FFF go to ActiveDS.dll while 0x80006000
    // gets none, and 0x80041001 to 0x80041099 go to wmiutils while 0x80041000 and 0x8004109A get
    // none; null means no module is chosen.
    const Case cases[] = {
        {0xE6060005u, L"CvError.dll"},
        {0xE6280001u, L"CvError.dll"},
        {0x06000000u, L"CvError.dll"},
        {0x80005000u, L"ActiveDS.dll"},
        {0x80005FFFu, L"ActiveDS.dll"},
        {0x00005001u, L"ActiveDS.dll"},
        {0x80006000u, nullptr},
        {0xC0020001u, L"NtDll.dll"},
        {0xC0030001u, nullptr},
        {0x80041000u, nullptr},
        {0x80041001u, L"wbem\\wmiutils.dll"},
        {0x80041099u, L"wbem\\wmiutils.dll"},
        {0x8004109Au, nullptr},
        {0x80042003u, L"wbem\\wmiutils.dll"},
        {0x80042004u, nullptr},
        {0x80044001u, L"wbem\\wmiutils.dll"},
        {0x80044031u, L"wbem\\wmiutils.dll"},
        {0x80044032u, nullptr},
        {87u, nullptr},
        {0x80070057u, nullptr},
    };
    for (const Case& c : cases) {
        const wchar_t* module = CvBase::SelectMessageModule(c.code);
        if (c.module == nullptr) {
            EXPECT_EQ(module, nullptr) << std::hex << c.code;
        } else {
            ASSERT_NE(module, nullptr) << std::hex << c.code;
            EXPECT_STREQ(module, c.module) << std::hex << c.code;
        }
    }
}

} // namespace
