/*
 * Tests how the product locale name is found and how it sets the message language.
 * ReadProductLocale reads and checks the registry value. GetProductLocale uses that value and
 * falls back to the program's own locale only when the key is absent. StandaloneProductLocale
 * tries the user locale, then the system locale, then a default. LocaleEnvironment sets up the
 * user and system locales, and MessageLanguage runs in child processes because it is fixed on
 * first call.
 */
#include "base_test_support.h"

#include "base/cv_error.h"
#include "base/product_locale.h"

#include <cwchar>

using namespace basetest;

namespace {

const std::string kProductKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\r\n";

// The user and system locale as the locale layer reads them.
class LocaleEnvironment {
public:
    // LC_MESSAGES and LANG are cleared, so LC_ALL alone gives the user locale. The system file
    // gets a LANG= line only when a system value is given. dir_ is declared first, so it exists
    // when system_file_ takes its path and it outlives the variables that point into it.
    LocaleEnvironment(std::optional<std::string> user, std::optional<std::string> system)
        : lc_all_("LC_ALL", std::move(user)), lc_messages_("LC_MESSAGES", std::nullopt),
          lang_("LANG", std::nullopt),
          system_file_("CORVANE_SYSTEM_LOCALE_FILE", (dir_.path() / "locale").string()) {
        if (system) {
            WriteFile(dir_.path() / "locale", "LANG=" + *system + "\n");
        }
    }

private:
    TempDir dir_;
    ScopedEnv lc_all_, lc_messages_, lang_, system_file_;
};

TEST(ProductLocale, RegistryValueRules) {
    struct Case {
        const char* what;
        std::string body;
        DWORD capacity;
        DWORD result;
        const wchar_t* name; // expected buffer on success
        DWORD size;          // expected size afterwards
    };
    // Capacity and size count wide characters including the terminator, so ru-RU needs 6. Only a
    // too-small buffer reports the needed size; other failures leave size alone, and no failure
    // writes to the buffer.
    const Case cases[] = {
        {"string", kProductKey + "\"ProductLocale\"=\"ru-RU\"\r\n", 8, 0, L"ru-RU", 6},
        {"expand string", kProductKey + "\"ProductLocale\"=hex(2):64,00,65,00,2d,00,44,00,45,00,00,00\r\n", 6,
         0, L"de-DE", 6},
        {"small buffer", kProductKey + "\"ProductLocale\"=\"ru-RU\"\r\n", 5, 122, nullptr, 6},
        {"two letters", kProductKey + "\"ProductLocale\"=\"ru\"\r\n", 8, 13, nullptr, 8},
        {"six letters", kProductKey + "\"ProductLocale\"=\"ru-RUx\"\r\n", 8, 13, nullptr, 8},
        {"number", kProductKey + "\"ProductLocale\"=dword:00000419\r\n", 8, 13, nullptr, 8},
        {"too long", kProductKey + "\"ProductLocale\"=\"abcdefghijklmnopqrstuvwxyz\"\r\n", 8, 234, nullptr,
         8},
        {"no value", kProductKey, 8, 2, nullptr, 8},
        {"no key", "", 8, 2, nullptr, 8},
    };
    for (const Case& c : cases) {
        ScopedRegistry registry(c.body);
        wchar_t buffer[16] = L"untouched";
        DWORD size = c.capacity;
        // String and expand-string values are both accepted. Two or six letters and a number give
        // 13, and a 26-letter text gives 234 rather than 122.
        EXPECT_EQ(CvBase::ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, &size), c.result) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
        EXPECT_STREQ(buffer, c.name != nullptr ? c.name : L"untouched") << c.what;
    }
}

TEST(ProductLocale, MissingKeyFallsBackToTheProgramsExport) {
    // The user locale ru_RU.UTF-8 wins over the system one and becomes ru-RU: the underscore turns
    // into a hyphen and the encoding is dropped.
    LocaleEnvironment locale("ru_RU.UTF-8", "de_DE.UTF-8");
    ScopedRegistry registry("");
    wchar_t buffer[16] = {};
    DWORD size = 16;
    EXPECT_EQ(CvBase::GetProductLocale(buffer, &size), 0u);
    EXPECT_STREQ(buffer, L"ru-RU");
    EXPECT_EQ(size, 6u);
}

TEST(ProductLocale, RegistryAnswerHasNoFallback) {
    LocaleEnvironment locale("ru_RU.UTF-8", std::nullopt);
    struct Case {
        std::string body;
        DWORD result;
        const wchar_t* name;
    };
    // A value that exists but is invalid ends the search with 13 and an empty buffer; the user
    // locale is not used.
    const Case cases[] = {
        {kProductKey + "\"ProductLocale\"=\"en-GB\"\r\n", 0, L"en-GB"},
        {kProductKey + "\"ProductLocale\"=\"ru\"\r\n", 13, L""},
        {kProductKey + "\"ProductLocale\"=dword:00000001\r\n", 13, L""},
    };
    for (const Case& c : cases) {
        ScopedRegistry registry(c.body);
        wchar_t buffer[16] = {};
        DWORD size = 16;
        EXPECT_EQ(CvBase::GetProductLocale(buffer, &size), c.result);
        EXPECT_STREQ(buffer, c.name);
    }
    DWORD size = 16;
    // A null buffer is refused with 87.
    EXPECT_EQ(CvBase::GetProductLocale(nullptr, &size), 87u);
}

TEST(StandaloneProductLocale, UserThenSystemThenDefault) {
    struct Case {
        const char* what;
        std::optional<std::string> user, system;
        DWORD capacity;
        DWORD result;
        const wchar_t* name;
        DWORD size;
    };
    // C counts as no locale, so the system value fr_FR is used. The default en-US leaves size as
    // passed, 16, while a found name sets it to 6. A buffer 5 wide cannot take the default and
    // gets 122.
    const Case cases[] = {
        {"user", "ru_RU.UTF-8", "de_DE", 16, 0, L"ru-RU", 6},
        {"system", std::nullopt, "de_DE.UTF-8", 16, 0, L"de-DE", 6},
        {"C is no locale", "C", "fr_FR", 16, 0, L"fr-FR", 6},
        {"default keeps the size", std::nullopt, std::nullopt, 16, 0, L"en-US", 16},
        {"default needs six", std::nullopt, std::nullopt, 5, 122, L"", 5},
        {"short buffer stops at the user locale", "ru_RU.UTF-8", "de_DE", 3, 122, L"", 3},
    };
    for (const Case& c : cases) {
        LocaleEnvironment locale(c.user, c.system);
        wchar_t buffer[16] = {};
        // With capacity 3 the user locale does not fit, and the search stops there with 122
        // instead of trying the system locale.
        DWORD size = c.capacity;
        EXPECT_EQ(StandaloneProductLocale(buffer, &size), c.result) << c.what;
        EXPECT_STREQ(buffer, c.name) << c.what;
        EXPECT_EQ(size, c.size) << c.what;
    }
    wchar_t buffer[8];
    DWORD size = 8;
    // A null pointer for either argument gives 87.
    EXPECT_EQ(StandaloneProductLocale(buffer, nullptr), 87u);
    EXPECT_EQ(StandaloneProductLocale(nullptr, &size), 87u);
}

// MessageLanguage is fixed on first use, so each case runs in a fresh copy of the program.
TEST(MessageLanguageDeathTest, ProductLocaleOrRussian) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::string body;
        std::optional<std::string> user;
        LCID language;
    };
    // A valid de-DE gives 0x0407. The unknown xx-YY and the malformed de give 1049 whatever the
    // user locale is. With no key, GetProductLocale falls back to en_GB and gives 0x0809.
    const Case cases[] = {
        {kProductKey + "\"ProductLocale\"=\"de-DE\"\r\n", "ru_RU", 0x0407},
        {kProductKey + "\"ProductLocale\"=\"xx-YY\"\r\n", "ru_RU", 1049},
        {kProductKey + "\"ProductLocale\"=\"de\"\r\n", "en_US", 1049},
        {"", "en_GB.UTF-8", 0x0809},
    };
    for (const Case& c : cases) {
        LocaleEnvironment locale(c.user, std::nullopt);
        ScopedRegistry registry(c.body);
        // Inside the child the registry is switched to fr-FR after the first call; the second call
        // must still return the first value.
        EXPECT_EXIT(
            {
                const LCID first = CvBase::MessageLanguage();
                ScopedRegistry changed(kProductKey + "\"ProductLocale\"=\"fr-FR\"\r\n");
                std::exit(first == c.language && CvBase::MessageLanguage() == first ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << std::hex << c.language;
    }
}

} // namespace
