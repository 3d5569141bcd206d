// The language resource files: what ships in lang/, the text format, and the lookup that
// follows the thread's preferred UI languages down to en-US.
#include "wizard/language_resources.h"

#include "base/cv_error.h"
#include "platform/text.h"
#include "recording/write_progress.h"
#include "test_support.h"
#include "wizard/product_language.h"
#include "wizard/resource_file.h"
#include "wizard/resource_ids.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;
using ThreadLanguages = i18n::details::CThreadLanguageManager<TLMErrorHandler>;

// Numbered strings that every shipped language must define with non-empty text.
const unsigned ShippedStrings[] = {130, 131, 132, 133, 134, 135, 136, 137,
                                   138, 139, 140, 141, 142, 144, 145, 146};
// Strings used as printf-style formats; each must take exactly one %s and nothing else.
const unsigned FormatStrings[] = {IDS_TARGET, IDS_ELAPSED, IDS_FAILED, IDS_DONE_FILE, IDS_WIZARD_TITLE};

// Turns a raised CCvError into its code, and a normal return into ERROR_SUCCESS; exceptions of any
// other type propagate out of the test.
DWORD RaisedCode(const std::function<void()>& action) {
    try {
        action();
    } catch (CvBase::CCvError& error) {
        return error.GetCode();
    }
    return ERROR_SUCCESS;
}

// Width and height from a PNG's header chunk; 0 x 0 when it is not a PNG.
std::pair<unsigned, unsigned> PngSize(const std::string& data) {
    // Checks the 8-byte PNG signature and that the first chunk type, at offset 12, is IHDR; data
    // shorter than 24 bytes cannot hold both width and height.
    if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 ||
        data.compare(12, 4, "IHDR") != 0) {
        return {0, 0};
    }
    // Reads a big-endian 32-bit value; each char is cast to uint8_t first so that a negative char
    // does not sign-extend into the high bits.
    auto be32 = [&](std::size_t at) {
        return (unsigned(std::uint8_t(data[at])) << 24) | (unsigned(std::uint8_t(data[at + 1])) << 16) |
               (unsigned(std::uint8_t(data[at + 2])) << 8) | unsigned(std::uint8_t(data[at + 3]));
    };
    // IHDR data starts at offset 16: the width is at 16 and the height at 20.
    return {be32(16), be32(20)};
}

class ShippedLanguageTest : public ::testing::TestWithParam<const char*> {
protected:
    // The resource root must end with a separator, since the language name is appended to it
    // directly.
    std::string Folder() const { return i18n::ResourceRoot() + GetParam() + "/"; }
    i18n::ResourceTexts Parse(const std::string& name) const {
        return i18n::ParseResourceTexts(ReadFile(Folder() + name));
    }
};

TEST_P(ShippedLanguageTest, HasEveryNumberedString) {
    const auto texts = Parse("strings.txt");
    for (const unsigned id : ShippedStrings) {
        const auto found = texts.numbered.find(id);
        ASSERT_NE(found, texts.numbered.end()) << "string " << id;
        EXPECT_FALSE(found->second.empty()) << "string " << id;
    }
    // Every id in the contiguous range from IDS_CLI_USAGE to IDS_CLI_LIST_ALONE must be present,
    // although an empty text is allowed here.
    for (unsigned id = IDS_CLI_USAGE; id <= IDS_CLI_LIST_ALONE; ++id) {
        EXPECT_TRUE(texts.numbered.count(id)) << "string " << id;
    }
}

TEST_P(ShippedLanguageTest, FormatStringsTakeExactlyOneWideString) {
    const auto texts = Parse("strings.txt");
    for (const unsigned id : FormatStrings) {
        const std::wstring& format = texts.numbered.at(id);
        // Literal %% is removed before counting, so "100%% of %s" counts exactly one %.
        const std::wstring withoutPercents = std::regex_replace(format, std::wregex(L"%%"), L"");
        EXPECT_EQ(std::count(withoutPercents.begin(), withoutPercents.end(), L'%'), 1) << "string " << id;
        EXPECT_NE(withoutPercents.find(L"%s"), std::wstring::npos) << "string " << id;
    }
    // The other strings are shown as they are and must not look like formats.
    for (const unsigned id : ShippedStrings) {
        // Strings outside FormatStrings must contain no %s, since they are shown without
        // formatting.
        if (std::find(std::begin(FormatStrings), std::end(FormatStrings), id) == std::end(FormatStrings)) {
            EXPECT_EQ(texts.numbered.at(id).find(L"%s"), std::wstring::npos) << "string " << id;
        }
    }
}

TEST_P(ShippedLanguageTest, DialogsHaveTheirCaptionAndControlTexts) {
    // Each dialog is read from dialog<id>.txt and needs a non-empty caption plus a non-empty text
    // for every listed control.
    const struct {
        unsigned dialog;
        std::vector<unsigned> controls;
    } dialogs[] = {
        {IDD_SETTINGS,
         {IDC_TARGET_DEVICE, IDC_TARGET_FILE, IDC_BROWSE_FOLDER, IDC_BROWSE_CONFIG, IDC_DEVICE_WARNING}},
        {IDD_PROGRESS, {IDC_WAIT_TEXT, IDC_SUCCESS_MARK, IDC_FAILURE_MARK}},
    };
    for (const auto& d : dialogs) {
        const auto texts = Parse("dialog" + std::to_string(d.dialog) + ".txt");
        EXPECT_FALSE(texts.named.count("caption") == 0 || texts.named.at("caption").empty()) << d.dialog;
        for (const unsigned control : d.controls) {
            EXPECT_TRUE(texts.numbered.count(control) && !texts.numbered.at(control).empty())
                << "dialog " << d.dialog << " control " << control;
        }
    }
}

TEST_P(ShippedLanguageTest, ImagesArePngsOfTheExpectedSize) {
    const struct {
        const char* file;
        unsigned size; // 0: any
    } images[] = {{"icon128.png", 0}, {"icon131.png", 16}, {"icon132.png", 16}, {"bitmap131.png", 0}};
    for (const auto& image : images) {
        const auto [width, height] = PngSize(ReadFile(Folder() + image.file));
        EXPECT_GT(width, 0u) << image.file;
        if (image.size) {
            EXPECT_EQ(width, image.size) << image.file;
            EXPECT_EQ(height, image.size) << image.file;
        }
    }
}

// gtest parameter names may not contain '-', so "en-US" becomes "en_US" by replacing the third
// character.
INSTANTIATE_TEST_SUITE_P(Languages, ShippedLanguageTest, ::testing::Values("en-US", "ru-RU"),
                         [](const auto& info) { return std::string(info.param).replace(2, 1, "_"); });

TEST(ResourceFileTest, ParsesEntriesAndSkipsWhatIsNotOne) {
    // The input covers a UTF-8 BOM, a comment, CRLF endings, escapes, spaces around the id, an
    // empty line, a line without '=', an id above 65535, a non-numeric id, a capitalized name, a
    // duplicate id, a value holding '=', and an empty last value without a newline.
    const auto texts = i18n::ParseResourceTexts("\xEF\xBB\xBF# comment\r\n"
                                                "130=First\\nline\\tand \\\\ back\\q\r\n"
                                                "  131 = spaced value\n"
                                                "\n"
                                                "no equals sign\n"
                                                "65536=too large\n"
                                                "12a=not a number\n"
                                                "Caption=upper case word\n"
                                                "caption=Заголовок\n"
                                                "132=first\n"
                                                "132=second=with equals\n"
                                                "133=");
    EXPECT_EQ(texts.numbered.at(130), L"First\nline\tand \\ back\\q");
    // Spaces before the id and before '=' are dropped, but the space after '=' stays part of the
    // value.
    EXPECT_EQ(texts.numbered.at(131), L" spaced value");
    // A later duplicate replaces the earlier entry, and only the first '=' splits the line.
    EXPECT_EQ(texts.numbered.at(132), L"second=with equals");
    EXPECT_EQ(texts.numbered.at(133), L"");
    // Four entries: 65536 and 12a are dropped, as are the comment, the empty line and the line
    // without '='.
    EXPECT_EQ(texts.numbered.size(), 4u);
    // Only the lowercase caption is taken as a named entry; Caption is not.
    EXPECT_EQ(texts.named.size(), 1u);
    EXPECT_EQ(texts.named.at("caption"), L"Заголовок");
}

TEST(FormatResourceTextTest, FillsOnlyTheWideStringArgument) {
    EXPECT_EQ(i18n::FormatResourceText(L"Target: %s", L"USB"), L"Target: USB");
    // %% becomes % and the argument is inserted as it is, without being scanned again for %s.
    EXPECT_EQ(i18n::FormatResourceText(L"%s is 100%% done", L"%s"), L"%s is 100% done");
    // Other conversions and a lone trailing % are left unchanged; only %s is filled.
    EXPECT_EQ(i18n::FormatResourceText(L"%d and %S stay, %", L"x"), L"%d and %S stay, %");
}

// Lookups against a language tree made for the test: en-US complete, de-DE partial.
class ResourceLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // en-US holds every id the lookups use; de-DE has only string 130 and part of the dialog;
        // ru-RU has strings but no dialog or images.
        WriteFile(dir / "en-US/strings.txt", "130=Rescue media\n131=&Create\n138=Target: %s\n");
        WriteFile(dir / "en-US/dialog109.txt", "caption=Settings\n1004=&Device\n1005=&File\n");
        WriteFile(dir / "en-US/icon131.png", "png");
        WriteFile(dir / "de-DE/strings.txt", "130=Notfallmedium\n");
        WriteFile(dir / "de-DE/dialog109.txt", "caption=Einstellungen\n1004=&Gerät\n");
        WriteFile(dir / "ru-RU/strings.txt", "130=Аварийный носитель\n131=&Создать\n138=Устройство: %s\n");
        i18n::SetResourceRoot(dir.path());
    }
    // Restores the default root so later tests read the shipped lang folder again.
    void TearDown() override { i18n::SetResourceRoot({}); }

    TempDir dir;
};

TEST_F(ResourceLookupTest, FollowsThreadLanguagesAndFallsBackToEnglishPerString) {
    {
        // Double-zero-terminated list: the embedded \0 separates names and the literal's own
        // terminator ends the list.
        ThreadLanguages languages(L"ru-RU\0en-US\0");
        EXPECT_EQ(i18n::LoadResourceString(130), L"Аварийный носитель");
        EXPECT_EQ(i18n::FormatResourceString(138, L"sdb"), L"Устройство: sdb");
    }
    {
        ThreadLanguages languages(L"de-DE\0en-US\0");
        EXPECT_EQ(i18n::LoadResourceString(130), L"Notfallmedium");
        // de-DE lacks 131 and 138, so each falls back separately to en-US while 130 stays German.
        EXPECT_EQ(i18n::LoadResourceString(131), L"&Create");
        EXPECT_EQ(i18n::FormatResourceString(138, L"sdb"), L"Target: sdb");
    }
    {
        // en-US is the last resort even when the list does not name it.
        ThreadLanguages languages(L"fr-FR\0");
        EXPECT_EQ(i18n::LoadResourceString(131), L"&Create");
    }
}

TEST_F(ResourceLookupTest, DialogComesWholeFromOneLanguage) {
    ThreadLanguages languages(L"de-DE\0en-US\0");
    // IDD_SETTINGS resolves to dialog109.txt; the whole dialog comes from the first language that
    // has the file, so 1005, missing in de-DE, is not filled from en-US.
    const auto dialog = i18n::LoadDialogResource(IDD_SETTINGS);
    EXPECT_EQ(dialog.language, L"de-DE");
    EXPECT_EQ(dialog.caption, L"Einstellungen");
    EXPECT_EQ(dialog.controls.at(1004), L"&Gerät");
    EXPECT_EQ(dialog.controls.count(1005), 0u);
}

TEST_F(ResourceLookupTest, ImagesFallBackToEnglish) {
    ThreadLanguages languages(L"ru-RU\0");
    // ru-RU has no images, so the path resolves under en-US.
    EXPECT_EQ(i18n::ResourceImagePath(i18n::ImageResource::Icon, 131), dir / "en-US/icon131.png");
}

TEST_F(ResourceLookupTest, MissingResourceRaisesResourceNotFound) {
    ThreadLanguages languages(L"de-DE\0");
    // 999 exists in neither de-DE nor en-US, so each kind of lookup raises the same code.
    EXPECT_EQ(RaisedCode([] { i18n::LoadResourceString(999); }), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(RaisedCode([] { i18n::FormatResourceString(999, L"x"); }), ERROR_RESOURCE_NAME_NOT_FOUND);
    // No language in the test tree has a dialog file for IDD_PROGRESS.
    EXPECT_EQ(RaisedCode([] { i18n::LoadDialogResource(IDD_PROGRESS); }), ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(RaisedCode([] { i18n::ResourceImagePath(i18n::ImageResource::Bitmap, 131); }),
              ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST_F(ResourceLookupTest, WithoutEnglishNothingIsFound) {
    // A root pointing at a folder that does not exist, so even en-US cannot be found.
    i18n::SetResourceRoot(dir / "nowhere");
    ThreadLanguages languages(L"ru-RU\0");
    EXPECT_EQ(RaisedCode([] { i18n::LoadResourceString(130); }), ERROR_RESOURCE_NAME_NOT_FOUND);
}

TEST(LocaleNameTest, AcceptsLocaleNamesOnly) {
    // Accepted names are letter subtags joined by single hyphens, script subtags included.
    for (const wchar_t* name : {L"en-US", L"ru-RU", L"de", L"sr-Latn-RS", L"zh-Hans-CN"}) {
        EXPECT_TRUE(i18n::IsLocaleName(name)) << platform::to_utf8(name);
    }
    for (const wchar_t* name :
         {L"", L"..", L"../..", L"en/US", L"-en", L"en-", L"en--US", L"en US", L"ru\\RU"}) {
        EXPECT_FALSE(i18n::IsLocaleName(name)) << platform::to_utf8(name);
    }
}

} // namespace
