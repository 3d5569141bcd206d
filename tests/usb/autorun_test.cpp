/*
 * Tests the autorun.inf reader. A table of single lines goes through usb::AutorunTokenOfLine, each
 * with the value it must give or none. Whole files then go through usb::ReadAutorunToken with
 * duplicate tokens, byte order marks, an overlong line, a symlink and a folder. Last,
 * usb::FindAutorunFile must find the file whatever the case of its name.
 */
#include "sysfs_fixture.h"

#include "usb/autorun.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace usbtest;

namespace {

struct LineCase {
    const wchar_t* line;
    const wchar_t* value; // null: the line does not give the token
};

// The cases show the token matched regardless of case after leading blanks, with '=' or '<' before
// it. A quoted value loses its quotes, or keeps the rest of the line when unterminated. An empty
// value gives nothing. A longer word, a later position or a line starting with ';' gives nothing.
// In the '<' form, leading blanks are dropped but trailing ones before the final '<' stay.
const LineCase line_cases[] = {
    {L"label=Rescue", L"Rescue"},
    {L" \t LABEL = \"My Stick\" ; comment", L"My Stick"},
    {L"label=\"unterminated", L"unterminated"},
    {L"<label>Rescue Disk</label>", L"Rescue Disk"},
    {L"  <  Label >  Name  <", L"Name  "},
    {L"label = value\r\n", L"value"},
    {L"label=a<b", L"a<b"}, // '<' ends the value only after '>'
    {L"label=", nullptr},
    {L"label=\"\"", nullptr},
    {L"labels=x", nullptr},
    {L"icon=label.ico", nullptr},
    {L"; label=commented", nullptr},
    {L"label", nullptr},
};

class AutorunLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(AutorunLine, GivesTheTokenValue) {
    const auto value = usb::AutorunTokenOfLine(GetParam().line, L"label");
    if (GetParam().value) {
        // ASSERT stops the test here, so *value is never read when nothing came back.
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, GetParam().value);
    } else {
        EXPECT_FALSE(value);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, AutorunLine, ::testing::ValuesIn(line_cases));

TEST(AutorunFile, TheFirstLineWithTheTokenWins) {
    TempDir dir;
    // The empty "label=" line is skipped, so the expected value is the next one, "First", not an
    // empty string. A token absent from the file ("open") gives no value.
    WriteFile(dir.path() / "autorun.inf", "[autorun]\nicon=x.ico\nlabel=\nlabel=First\nlabel=Second\n");
    EXPECT_EQ(usb::ReadAutorunToken((dir.path() / "autorun.inf").string(), L"label"), "First");
    EXPECT_EQ(usb::ReadAutorunToken((dir.path() / "autorun.inf").string(), L"icon"), "x.ico");
    EXPECT_FALSE(usb::ReadAutorunToken((dir.path() / "autorun.inf").string(), L"open"));
}

TEST(AutorunFile, ReadsUtf16AndUtf8WithBom) {
    TempDir dir;
    const std::u16string text = u"[autorun]\r\nlabel=\u0421\u043F\u0430\u0441\r\n";
    // The file is written as UTF-16 little-endian, the low byte of each unit first, after its byte
    // order mark. The UTF-8 file carries its own mark, and both must give the same UTF-8 bytes.
    std::string utf16 = "\xFF\xFE";
    for (char16_t unit : text) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    WriteFile(dir.path() / "a.inf", utf16);
    WriteFile(dir.path() / "b.inf", "\xEF\xBB\xBFlabel=\xD0\xA1\xD0\xBF\xD0\xB0\xD1\x81\n");
    EXPECT_EQ(usb::ReadAutorunToken((dir.path() / "a.inf").string(), L"label"),
              "\xD0\xA1\xD0\xBF\xD0\xB0\xD1\x81");
    EXPECT_EQ(usb::ReadAutorunToken((dir.path() / "b.inf").string(), L"label"),
              "\xD0\xA1\xD0\xBF\xD0\xB0\xD1\x81");
}

TEST(AutorunFile, LongLinesAreReadInPieces) {
    TempDir dir;
    // The token sits 1023 characters into a single physical line. The test requires it to be
    // found, so the text after the first piece is matched as the start of a line.
    WriteFile(dir.path() / "autorun.inf", std::string(1023, 'x') + "label=Hidden\n");
    EXPECT_EQ(usb::ReadAutorunToken((dir.path() / "autorun.inf").string(), L"label"), "Hidden");
}

TEST(AutorunFile, SymlinksAndFoldersAreNotRead) {
    TempDir dir;
    WriteFile(dir.path() / "secret", "label=Secret\n");
    // The link points at a readable file holding a label, so a refusal here comes from autorun.inf
    // being a link, not from the target.
    std::filesystem::create_symlink(dir.path() / "secret", dir.path() / "autorun.inf");
    std::filesystem::create_directory(dir.path() / "folder.inf");
    EXPECT_FALSE(usb::ReadAutorunToken((dir.path() / "autorun.inf").string(), L"label"));
    EXPECT_FALSE(usb::ReadAutorunToken((dir.path() / "folder.inf").string(), L"label"));
}

TEST(AutorunFile, IsFoundWhateverTheCaseOfItsName) {
    TempDir dir;
    // An empty folder gives an empty string. Once the file exists, the path comes back with the
    // name's own case.
    EXPECT_EQ(usb::FindAutorunFile(dir.path().string()), "");
    WriteFile(dir.path() / "AutoRun.INF", "label=x\n");
    EXPECT_EQ(usb::FindAutorunFile(dir.path().string()), (dir.path() / "AutoRun.INF").string());
}

} // namespace
