// The product language list from the registry's "ProductLocale" and its use as the thread's
// preferred UI languages.
#include "wizard/product_language.h"

#include "platform/locale.h"
#include "platform/text.h"
#include "test_support.h"
#include "wizard/language_resources.h"
#include "wizard/resource_ids.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;
using ThreadLanguages = i18n::details::CThreadLanguageManager<TLMErrorHandler>;
using ProductLanguages = i18n::CPrefferedProductLanguages<TLMErrorHandler>;

// Names of a double-zero-terminated list.
std::vector<std::wstring> Names(const wchar_t* list) {
    // Walks strings until an empty one; each step skips the string and its terminating zero.
    std::vector<std::wstring> names;
    for (const wchar_t* p = list; *p; p += std::wcslen(p) + 1) {
        names.emplace_back(p);
    }
    return names;
}

// The system locale entry the list should end with.
std::wstring SystemEntry() {
    wchar_t name[16] = {};
    // en-US is expected when the system locale name cannot be read.
    return GetSystemDefaultLocaleName(name, 16) > 0 ? name : L"en-US";
}

class ProductLanguageTest : public ::testing::Test {
protected:
    // Writes the registry file; `value` is the right-hand side of "ProductLocale"= or nothing.
    void Registry(const std::optional<std::string>& value) {
        // Without a value only the .reg header is written, so the product key is absent from the
        // file.
        std::string text = "Windows Registry Editor Version 5.00\n\n";
        if (value) {
            text +=
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\n\"ProductLocale\"=" + *value + "\n";
        }
        WriteFile(dir / "registry.reg", text);
    }

    struct Result {
        DWORD code;
        std::size_t size;
        std::vector<std::wstring> names;
    };
    Result Build(std::size_t capacity = 32) {
        wchar_t buffer[64];
        // The buffer is prefilled with '#' so a failed call that wrote anything can be caught;
        // capacity, counted in wchar_t, is passed apart from the buffer so smaller limits can be
        // tested.
        std::wmemset(buffer, L'#', 64);
        std::size_t size = capacity;
        // On return size holds the characters the list needs, terminators included.
        const DWORD code = BuildProductLanguageList(buffer, &size);
        Result result{code, size, {}};
        if (code == ERROR_SUCCESS) {
            result.names = Names(buffer);
        } else {
            EXPECT_EQ(buffer[0], L'#') << "written although it failed";
        }
        return result;
    }

    TempDir dir;
    // Points the registry lookup at the test's file; the locale variables are unset so the
    // machine's settings do not leak into the results.
    ScopedEnv registry{"CORVANE_REGISTRY", dir / "registry.reg"};
    ScopedEnv lcAll{"LC_ALL", std::nullopt};
    ScopedEnv lcMessages{"LC_MESSAGES", std::nullopt};
    ScopedEnv lang{"LANG", std::nullopt};
};

TEST_F(ProductLanguageTest, ProductLocaleLeadsTheList) {
    Registry("\"ru-RU\"");
    const Result result = Build();
    EXPECT_EQ(result.code, ERROR_SUCCESS);
    EXPECT_EQ(result.names, (std::vector<std::wstring>{L"ru-RU", L"en-US", SystemEntry()}));
    // Each name plus its terminator, then the final list terminator: 6 for ru-RU, 6 for en-US, the
    // system name plus 1, and 1.
    EXPECT_EQ(result.size, 6u + 6u + SystemEntry().size() + 1 + 1);
}

TEST_F(ProductLanguageTest, TooSmallBufferGetsTheNeededSizeAndNothingElse) {
    Registry("\"ru-RU\"");
    const std::size_t needed = Build().size;
    EXPECT_EQ(Build(needed).code, ERROR_SUCCESS);
    // One short of the needed size must fail, report the needed size again and leave the buffer
    // untouched, which Build checks.
    const Result small = Build(needed - 1);
    EXPECT_EQ(small.code, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small.size, needed);
}

TEST_F(ProductLanguageTest, WithoutProductValueTheUserLocaleStandsIn) {
    // LC_ALL de_DE.UTF-8 must appear as de-DE at the head of the list when the product value is
    // absent.
    ScopedEnv user{"LC_ALL", "de_DE.UTF-8"};
    for (const auto& registry :
         {std::optional<std::string>{}, std::optional<std::string>{"dword:00000001"}}) {
        // No key at all, then a key whose value is missing.
        if (registry) {
            WriteFile(dir / "registry.reg",
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\n\"Other\"=" + *registry + "\n");
        } else {
            Registry(std::nullopt);
        }
        const Result result = Build();
        EXPECT_EQ(result.code, ERROR_SUCCESS);
        EXPECT_EQ(result.names, (std::vector<std::wstring>{L"de-DE", L"en-US", SystemEntry()}));
    }
}

TEST_F(ProductLanguageTest, MalformedProductValueLeavesNoList) {
    // A bare language, a dword, an extra subtag and binary data are each refused with
    // ERROR_INVALID_DATA.
    for (const char* value : {"\"ru\"", "dword:00000419", "\"ru-RU-x\"", "hex:72,00,75,00"}) {
        Registry(value);
        EXPECT_EQ(Build().code, ERROR_INVALID_DATA) << value;
    }
}

TEST_F(ProductLanguageTest, ThreadLanguagesAreSetForTheScopeAndRestored) {
    ULONG count = 0;
    // fr-FR is set as the outer state so that restoration after both scopes can be checked.
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"fr-FR\0", &count));
    {
        ThreadLanguages languages(L"ru-RU\0en-US\0");
        EXPECT_EQ(platform::thread_ui_languages(), (std::vector<std::wstring>{L"ru-RU", L"en-US"}));
        {
            // A zero-initialized record holds an empty list, which clears the thread's languages
            // for its scope.
            CProductLanguage empty{};
            ProductLanguages cleared(empty);
            EXPECT_TRUE(platform::thread_ui_languages().empty());
        }
        EXPECT_EQ(platform::thread_ui_languages(), (std::vector<std::wstring>{L"ru-RU", L"en-US"}));
    }
    EXPECT_EQ(platform::thread_ui_languages(), std::vector<std::wstring>{L"fr-FR"});
    // Clears the thread's languages so later tests start without fr-FR.
    SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, &count);
}

// The shipped texts follow the product language: Russian for ru-RU, English where the product
// language has no resources.
TEST_F(ProductLanguageTest, ShippedStringsFollowTheProductLanguage) {
    const struct {
        const char* locale;
        const char* firstWord; // of string 144
    } cases[] = {{"\"ru-RU\"", "Не"}, {"\"de-DE\"", "The"}};
    for (const auto& c : cases) {
        Registry(c.locale);
        CProductLanguage record{};
        // Capacity in wchar_t passed to BuildProductLanguageList, which writes the list straight
        // into the record.
        record.listLength = 32;
        ASSERT_EQ(BuildProductLanguageList(record.languageList, &record.listLength), ERROR_SUCCESS);
        ProductLanguages languages(record);
        const std::string text = platform::to_utf8(i18n::FormatResourceString(IDS_FAILED, L"x"));
        // rfind at position 0 is a prefix test on the formatted text.
        EXPECT_EQ(text.rfind(c.firstWord, 0), 0u) << c.locale << ": " << text;
    }
}

} // namespace
