/*
 * Checks the platform conversions between wide strings and UTF-8, UTF-16 and code page 1251,
 * chiefly how each handles input it cannot represent. Decoding replaces bad sequences with U+FFFD,
 * encoding replaces non-scalar values, and code page output is compared byte by byte with the C
 * library's iconv.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <iconv.h>

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::wstring wide;
};

// A sequence cut short gives one U+FFFD and decoding resumes at the next byte; overlong forms,
// encoded surrogates and values past U+10FFFF give one U+FFFD per byte.
const Utf8Case kDecodeCases[] = {
    {"ascii", "abc", L"abc"},
    {"cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8", L"\x041F\x0440\x0438"},
    {"three bytes", "\xE2\x82\xAC", L"\x20AC"},
    {"astral", "\xF0\x9F\x98\x80", L"\x1F600"},
    {"embedded nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    {"lone continuation", "a\x80z", L"a\xFFFDz"},
    {"truncated at end", "a\xE2\x82", L"a\xFFFD"},
    {"truncated then ascii", "\xE2\x82x", L"\xFFFDx"},
    {"overlong slash", "\xC0\xAF", L"\xFFFD\xFFFD"},
    {"overlong three bytes", "\xE0\x80\xAF", L"\xFFFD\xFFFD\xFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
    {"invalid lead byte", "\xFF", L"\xFFFD"},
};

TEST(Utf8, DecodesAndReplacesInvalidSequences) {
    for (const auto& c : kDecodeCases)
        EXPECT_EQ(platform::from_utf8(c.bytes), c.wide) << c.name;
}

TEST(Utf8, EncodesValidTextAndReplacesNonScalars) {
    EXPECT_EQ(platform::to_utf8(L"\x041F\x20AC\x1F600"), "\xD0\x9F\xE2\x82\xAC\xF0\x9F\x98\x80");
    // A lone surrogate and a value past U+10FFFF are not Unicode scalars; each becomes one
    // replacement, and the 0 ends the input.
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
    EXPECT_EQ(platform::to_utf8(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf16, UsesSurrogatePairsBothWays) {
    // Relies on a 32-bit wchar_t: one wide character above U+FFFF becomes a two-unit surrogate
    // pair.
    const std::u16string u = platform::to_utf16(L"A\x1F600\x0416");
    EXPECT_EQ(u, (std::u16string{u'A', 0xD83D, 0xDE00, 0x0416}));
    EXPECT_EQ(platform::from_utf16(u), L"A\x1F600\x0416");
}

TEST(Utf16, LoneSurrogatesBecomeReplacementCharacters) {
    const std::u16string lone_high{u'a', 0xD83D, u'b'};
    const std::u16string lone_low{0xDE00};
    const std::u16string high_at_end{0xD83D};
    // A high surrogate with no low one after it gives one replacement, and the unit after it is
    // still decoded.
    EXPECT_EQ(platform::from_utf16(lone_high), L"a\xFFFD"
                                               L"b");
    EXPECT_EQ(platform::from_utf16(lone_low), L"\xFFFD");
    EXPECT_EQ(platform::from_utf16(high_at_end), L"\xFFFD");
}

// The C library's converter is the judge for the whole code page.
TEST(Cp1251, AgreesWithTheSystemConverterForEveryByte) {
    iconv_t cd = iconv_open("WCHAR_T", "CP1251");
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    int checked = 0;
    // Byte 0 is left out; every other byte is converted alone, with the converter state reset
    // first.
    for (int b = 1; b < 256; ++b) {
        char in = static_cast<char>(b);
        wchar_t out = 0;
        char* inp = &in;
        size_t inleft = 1;
        char* outp = reinterpret_cast<char*>(&out);
        size_t outleft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1))
            continue; // unassigned byte
        EXPECT_EQ(platform::to_cp1251(std::wstring(1, out)), std::string(1, in)) << "byte " << b;
        ++checked;
    }
    iconv_close(cd);
    // At least 250 of the 255 bytes must convert, so the test cannot pass by skipping nearly all
    // of them.
    EXPECT_GE(checked, 250);
}

TEST(Cp1251, UnmappableCharactersBecomeOneQuestionMarkEach) {
    EXPECT_EQ(platform::to_cp1251(L"\x041F\x0440\x0438\x0432\x0435\x0442"), "\xCF\xF0\xE8\xE2\xE5\xF2");
    // One '?' per wide character, whether it lies below U+FFFF or above it.
    EXPECT_EQ(platform::to_cp1251(L"a\x4E2D\x1F600"
                                  L"b"),
              "a??b");
    EXPECT_EQ(platform::to_cp1251(std::wstring(L"x\0y", 3)), std::string("x\0y", 3));
}

} // namespace
