/*
 * Tests the locale functions. They cover the user locale taken from LC_ALL, LC_MESSAGES and LANG,
 * the system locale read from the file named by CORVANE_SYSTEM_LOCALE_FILE, the conversion between
 * locale names and LCIDs, and the per-thread list of preferred UI languages. LocaleEnv changes the
 * environment for one scope and then restores it, so each case sees only the values it set. Calls
 * that fill buffers are checked both for the text they write and for the last error they leave on
 * failure.
 */
#include "platform/locale.h"

#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Sets the locale variables for one scope and puts the old ones back.
class LocaleEnv {
public:
    // A null optional unsets the variable; a string, even an empty one, sets it.
    LocaleEnv(std::optional<std::string> lc_all, std::optional<std::string> lc_messages,
              std::optional<std::string> lang) {
        set("LC_ALL", lc_all);
        set("LC_MESSAGES", lc_messages);
        set("LANG", lang);
    }
    // Restores the saved values in the order they were set. The constructor sets each of the three
    // names once, so no name is restored twice.
    ~LocaleEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }

    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        // The old value is copied into a string before setenv runs, since the pointer from getenv
        // may not stay valid once the variable changes. The names are string literals, so storing
        // their pointers is enough.
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::wstring user_name() {
    wchar_t buf[LOCALE_NAME_MAX_LENGTH];
    return GetUserDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH) ? buf : L"<none>";
}

TEST(UserLocale, FirstSetVariableDecides) {
    using O = std::optional<std::string>;
    // LC_ALL wins over the other two, and an empty variable counts as unset. The encoding and any
    // @modifier are dropped, and the underscore becomes a hyphen. "C", "C.UTF-8" and "POSIX" give
    // no locale, and an LC_ALL of "C" hides LANG instead of falling through to it. A malformed
    // value also gives none.
    struct Case {
        O lc_all, lc_messages, lang;
        std::wstring want;
    } cases[] = {
        {"ru_RU.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", L"ru-RU"},
        {std::nullopt, "de_DE.UTF-8", "fr_FR.UTF-8", L"de-DE"},
        {"", "", "uk_UA.UTF-8@x", L"uk-UA"},
        {std::nullopt, std::nullopt, "en_GB", L"en-GB"},
        {std::nullopt, std::nullopt, "sr_RS@latin", L"sr-RS"},
        {"C", std::nullopt, "ru_RU.UTF-8", L"<none>"},
        {"C.UTF-8", std::nullopt, std::nullopt, L"<none>"},
        {std::nullopt, "POSIX", std::nullopt, L"<none>"},
        {std::nullopt, std::nullopt, "ru_RU;rm -rf", L"<none>"},
        {std::nullopt, std::nullopt, std::nullopt, L"<none>"},
    };
    for (const auto& c : cases) {
        LocaleEnv env(c.lc_all, c.lc_messages, c.lang);
        EXPECT_EQ(user_name(), c.want) << (c.lang ? *c.lang : "-");
    }
}

TEST(UserLocale, ErrorsOfTheBufferCall) {
    LocaleEnv env(std::nullopt, std::nullopt, "ru_RU.UTF-8");
    wchar_t buf[6];
    // The result counts the terminator: the five characters of "ru-RU" plus one make 6, so a
    // buffer of 5 fails.
    EXPECT_EQ(GetUserDefaultLocaleName(buf, 6), 6);
    EXPECT_EQ(std::wstring(buf), L"ru-RU");
    SetLastError(0);
    EXPECT_EQ(GetUserDefaultLocaleName(buf, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetUserDefaultLocaleName(nullptr, 6), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // This nested LocaleEnv sets LANG to "C". Its destructor runs first and puts ru_RU.UTF-8 back,
    // and then env restores the original value.
    LocaleEnv none(std::nullopt, std::nullopt, "C");
    EXPECT_EQ(GetUserDefaultLocaleName(buf, 6), 0);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

class SystemLocale : public ::testing::Test {
protected:
    // Points the lookup at a file inside a fresh folder, and each read() call rewrites that file.
    // The template is a writable char array because mkdtemp edits it in place.
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-locale-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("CORVANE_SYSTEM_LOCALE_FILE", (dir_ / "locale").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CORVANE_SYSTEM_LOCALE_FILE");
        fs::remove_all(dir_);
    }
    std::wstring read(const std::string& content) {
        std::ofstream(dir_ / "locale", std::ios::trunc) << content;
        wchar_t buf[LOCALE_NAME_MAX_LENGTH];
        return GetSystemDefaultLocaleName(buf, LOCALE_NAME_MAX_LENGTH) ? buf : L"<none>";
    }
    fs::path dir_;
};

TEST_F(SystemLocale, ReadsLangFromTheLocaleFile) {
    // Only a LANG line counts. Comments, LANGUAGE and LC_ lines are passed over, quotes and an
    // export prefix are removed, and a CR before the newline is ignored. C.UTF-8 and an empty file
    // give no locale.
    struct Case {
        const char* content;
        std::wstring want;
    } cases[] = {
        {"LANG=de_DE.UTF-8\n", L"de-DE"},
        {"# comment\nLANGUAGE=fr\nLANG=\"ru_RU.UTF-8\"\nLC_TIME=en_GB\n", L"ru-RU"},
        {"export LANG='uk_UA.UTF-8'\r\n", L"uk-UA"},
        {"LANG=C.UTF-8\n", L"<none>"},
        {"LC_ALL=en_US\n", L"<none>"},
        {"", L"<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(c.content), c.want) << c.content;
    // With the file removed, the call fails with ERROR_FILE_NOT_FOUND.
    fs::remove(dir_ / "locale");
    wchar_t buf[16];
    SetLastError(0);
    EXPECT_EQ(GetSystemDefaultLocaleName(buf, 16), 0) << "missing file";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(LocaleIds, NamesAndIdsBothWays) {
    struct Case {
        const wchar_t* name;
        LCID lcid;
    } cases[] = {{L"en-US", 1033}, {L"ru-RU", 1049}, {L"de-DE", 1031}, {L"fr-FR", 1036},
                 {L"en-GB", 2057}, {L"uk-UA", 1058}, {L"zh-CN", 2052}, {L"es-ES", 3082}};
    for (const auto& c : cases) {
        EXPECT_EQ(LocaleNameToLCID(c.name, 0), c.lcid) << c.name;
        wchar_t buf[LOCALE_NAME_MAX_LENGTH];
        // 6 is the five characters of each name plus the terminator.
        EXPECT_EQ(LCIDToLocaleName(c.lcid, buf, LOCALE_NAME_MAX_LENGTH, 0), 6);
        EXPECT_EQ(std::wstring(buf), c.name);
    }
    // Name lookup ignores case, and both an unknown name and a bare language with no region give
    // 0.
    EXPECT_EQ(LocaleNameToLCID(L"RU-ru", 0), 1049u);
    EXPECT_EQ(LocaleNameToLCID(L"xx-YY", 0), 0u);
    EXPECT_EQ(LocaleNameToLCID(L"ru", 0), 0u);
    wchar_t buf[6];
    EXPECT_EQ(LCIDToLocaleName(0x1234, buf, 6, 0), 0);
    // A null buffer of size 0 only asks for the needed length, terminator included.
    EXPECT_EQ(LCIDToLocaleName(1049, nullptr, 0, 0), 6) << "size query";
    SetLastError(0);
    EXPECT_EQ(LCIDToLocaleName(1049, buf, 5, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(LocaleIds, NullNameIsTheUserLocale) {
    LocaleEnv env(std::nullopt, std::nullopt, "de_DE.UTF-8");
    // A null name stands for the user locale, here de-DE from LANG, whose id in the table above is
    // 1031.
    EXPECT_EQ(LocaleNameToLCID(nullptr, 0), 1031u);
}

// Calls twice: first with a null buffer to learn the size, then to fill a buffer of exactly that
// size. The buffer starts filled with '#' and count starts at 99, so an unwritten character or an
// untouched count shows up in the comparison. The result is the whole double-terminated list.
std::wstring get_list(DWORD flags, ULONG* count_out = nullptr) {
    ULONG count = 99, size = 0;
    if (!GetThreadPreferredUILanguages(flags, &count, nullptr, &size))
        return L"<fail>";
    std::wstring buf(size, L'#');
    if (!GetThreadPreferredUILanguages(flags, &count, buf.data(), &size))
        return L"<fail>";
    EXPECT_EQ(size, buf.size());
    if (count_out)
        *count_out = count;
    return buf;
}

TEST(ThreadUiLanguages, SetAndGetTheThreadsOwnList) {
    ULONG count = 0;
    // The list is a series of NUL-terminated names ended by an empty one, and count reports how
    // many names were accepted.
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"ru-RU\0en-US\0de-DE\0", &count));
    EXPECT_EQ(count, 3u);
    ULONG got_count = 0;
    EXPECT_EQ(get_list(MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, &got_count),
              std::wstring(L"ru-RU\0en-US\0de-DE\0\0", 19));
    EXPECT_EQ(got_count, 3u);
    EXPECT_EQ(platform::thread_ui_languages(), (std::vector<std::wstring>{L"ru-RU", L"en-US", L"de-DE"}));

    std::vector<std::wstring> other;
    // A fresh thread has its own, empty list.
    std::thread([&] { other = platform::thread_ui_languages(); }).join();
    EXPECT_TRUE(other.empty()) << "preferences are per thread";

    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, &count));
    EXPECT_EQ(count, 0u);
    // An empty list still comes back as two terminators.
    EXPECT_EQ(get_list(MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, &got_count), std::wstring(L"\0\0", 2));
    EXPECT_EQ(got_count, 0u);
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"ru-RU\0", nullptr));
    // A list holding only the closing terminator clears the list, just as a null one does.
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"\0", nullptr));
    EXPECT_TRUE(platform::thread_ui_languages().empty()) << "an empty list clears";
}

TEST(ThreadUiLanguages, WithoutThreadFlagUserAndSystemLanguagesFollow) {
    LocaleEnv env(std::nullopt, std::nullopt, "de_DE.UTF-8");
    // This path does not exist, so no system language joins the list.
    setenv("CORVANE_SYSTEM_LOCALE_FILE", "/nonexistent/corvane-test", 1);
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"ru-RU\0DE-de\0", nullptr));
    // Without the thread flag, the thread's names come first and the user locale follows. DE-de
    // matches de-DE without regard to case, so de-DE is not added again and the thread's spelling
    // is kept.
    EXPECT_EQ(get_list(MUI_LANGUAGE_NAME), std::wstring(L"ru-RU\0DE-de\0\0", 13)) << "no duplicate de-DE";
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"ru-RU\0", nullptr));
    // With only ru-RU set, de-DE from LANG follows: 6 + 6 + 1 = 13 characters.
    EXPECT_EQ(get_list(MUI_LANGUAGE_NAME), std::wstring(L"ru-RU\0de-DE\0\0", 13));
    unsetenv("CORVANE_SYSTEM_LOCALE_FILE");
    // Clears the thread list so later tests start empty; LocaleEnv restores LANG when the test
    // ends.
    SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, nullptr);
}

TEST(ThreadUiLanguages, SizeRulesAndBadArguments) {
    ASSERT_TRUE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"ru-RU\0en-US\0", nullptr));
    ULONG count = 0, size = 5;
    wchar_t small[5];
    SetLastError(0);
    // The five-character buffer is too small, so the call fails and size returns the 13 needed:
    // two six-character names plus the closing terminator.
    EXPECT_FALSE(GetThreadPreferredUILanguages(0x48, &count, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 13u);
    // Both the count pointer and the size pointer are required.
    EXPECT_FALSE(GetThreadPreferredUILanguages(0x48, nullptr, nullptr, &size));
    EXPECT_FALSE(GetThreadPreferredUILanguages(0x48, &count, nullptr, nullptr));
    // A name containing a space is refused, and the previous two-name list stays in place.
    EXPECT_FALSE(SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, L"bad name\0", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(platform::thread_ui_languages().size(), 2u) << "a refused list changes nothing";
    EXPECT_FALSE(SetThreadPreferredUILanguages(0x1000, L"ru-RU\0", nullptr));

    // With flag 0x4 the list is given as hexadecimal ids. They read back as names through
    // thread_ui_languages, and in the same id form through that flag: 5 + 5 + 1 = 11 characters.
    ASSERT_TRUE(SetThreadPreferredUILanguages(0x4,
                                              L"0419\0"
                                              L"0409\0",
                                              nullptr));
    EXPECT_EQ(platform::thread_ui_languages(), (std::vector<std::wstring>{L"ru-RU", L"en-US"}));
    EXPECT_EQ(get_list(0x4 | MUI_THREAD_LANGUAGES), std::wstring(L"0419\0"
                                                                 L"0409\0\0",
                                                                 11));
    SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, nullptr, nullptr);
}

} // namespace
