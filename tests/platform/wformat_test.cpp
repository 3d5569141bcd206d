/*
 * Checks the printf-style formatters wformat and nformat against Windows conversion rules. In wide
 * output %s takes a wide string and %S a narrow one, while narrow output swaps them. Narrow text
 * is read as UTF-8, and numbers ignore the process locale. Each test formats a table of cases and
 * compares every result with its expected text.
 */
#include "platform/wformat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>

namespace {

using platform::nformat;
using platform::wformat;

struct WideCase {
    std::wstring got;
    std::wstring want;
};

TEST(WideFormat, StringAndCharacterConversionsFollowWindowsRules) {
    // A two-byte UTF-8 argument gives one wide character; precision counts characters, '*' takes
    // the width from the arguments, and a null string prints (null).
    const WideCase cases[] = {
        {wformat(L"%s", L"wide"), L"wide"},
        {wformat(L"%S", "narrow"), L"narrow"},
        {wformat(L"%hs|%ls", "n", L"w"), L"n|w"},
        {wformat(L"%ws", L"w"), L"w"},
        {wformat(L"%c%C", L'\x0416', 'a'), L"\x0416"
                                           L"a"},
        {wformat(L"%hc%lc", 'n', L'w'), L"nw"},
        {wformat(L"%S", "\xD0\x96"), L"\x0416"},
        {wformat(L"[%5s][%-5s]", L"ab", L"ab"), L"[   ab][ab   ]"},
        {wformat(L"[%.2s][%.2S]", L"abcdef", "abcdef"), L"[ab][ab]"},
        {wformat(L"[%*s][%-*s]", 4, L"a", 3, L"b"), L"[   a][b  ]"},
        {wformat(L"%s|%S", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)),
         L"(null)|(null)"},
        {wformat(L"%3c|", L'x'), L"  x|"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(WideFormat, IntegerConversions) {
    // Length modifiers truncate: 70000 as %hd gives 70000 - 65536 = 4464, and 300 as %hhd gives
    // 300 - 256 = 44. A negative '*' width left-justifies, a negative '*' precision is ignored,
    // %.0d of 0 prints nothing, and with a precision the 0 flag is dropped, so %08.3d pads with
    // spaces.
    const WideCase cases[] = {
        {wformat(L"%d %i %u", -5, 7, 4000000000u), L"-5 7 4000000000"},
        {wformat(L"0x%08X (%u)", 0xE6060005u, 0xE6060005u), L"0xE6060005 (3859152901)"},
        {wformat(L"%x %X %o", 255u, 255u, 8u), L"ff FF 10"},
        {wformat(L"%#x %#X %#o %#x", 255u, 255u, 8u, 0u), L"0xff 0XFF 010 0"},
        {wformat(L"[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42), L"[   42][42   ][-0042][+42][ 42]"},
        {wformat(L"[%.3d][%5.3d][%.0d][%08.3d]", 7, 7, 0, 7), L"[007][  007][][     007]"},
        {wformat(L"%lu %lX %ld", 0xFFFFFFFFu, 0x80004005u, -1), L"4294967295 80004005 -1"},
        {wformat(L"%llx %lld", 0x123456789ABCull, -1234567890123ll), L"123456789abc -1234567890123"},
        {wformat(L"%I64u %I64X", 18446744073709551615ull, 0xABCDEF0123ull),
         L"18446744073709551615 ABCDEF0123"},
        {wformat(L"%zu %zd %jd %td", std::size_t{1} << 40, std::ptrdiff_t{-3}, std::intmax_t{5},
                 std::ptrdiff_t{6}),
         L"1099511627776 -3 5 6"},
        {wformat(L"%hd %hu %hhd %hhu", 70000, 70000, 300, 300), L"4464 4464 44 44"},
        {wformat(L"%d", INT32_MIN), L"-2147483648"},
        {wformat(L"%lld", INT64_MIN), L"-9223372036854775808"},
        {wformat(L"%*d|%-*d|", -4, 1, 3, 2), L"1   |2  |"},
        {wformat(L"%.*d", -1, 5), L"5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(WideFormat, PointerIsSixteenUpperCaseHexDigits) {
    // 16 upper-case hex digits with leading zeros; a wider field adds spaces, so width 18 gives
    // two.
    EXPECT_EQ(wformat(L"%p", reinterpret_cast<void*>(std::uintptr_t{0xDEADBEEFull})), L"00000000DEADBEEF");
    EXPECT_EQ(wformat(L"%p", nullptr), L"0000000000000000");
    EXPECT_EQ(wformat(L"[%18p]", reinterpret_cast<void*>(std::uintptr_t{0xAB})), L"[  00000000000000AB]");
}

TEST(WideFormat, FloatingPointIgnoresTheProcessLocale) {
    // The string setlocale returns may be overwritten by the next call, so it is copied before
    // switching.
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = old ? old : "C";
    // A decimal comma locale may be missing here; the check holds either way.
    std::setlocale(LC_NUMERIC, "ru_RU.UTF-8");
    // %G of 0.000001 takes the exponent form because its exponent, -6, is below -4.
    const WideCase cases[] = {
        {wformat(L"%.2f", 3.14159), L"3.14"},
        {wformat(L"%8.3f|%-8.1f|", 2.5, 2.5), L"   2.500|2.5     |"},
        {wformat(L"%e", 12345.0), L"1.234500e+04"},
        {wformat(L"%G", 0.000001), L"1E-06"},
        {wformat(L"%Lf", 1.5L), L"1.500000"},
        {wformat(L"%a", 1.0), L"0x1p+0"},
        {wformat(L"%f %d", 1.25, 9), L"1.250000 9"},
    };
    // Every case was formatted under the switched locale; it is restored before the checks run.
    std::setlocale(LC_NUMERIC, saved.c_str());
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(WideFormat, PercentUnknownAndCutConversions) {
    // Unknown and unfinished conversions are copied as written; %n consumes its pointer and prints
    // nothing, so the next %d still gets 2.
    const WideCase cases[] = {
        {wformat(L"100%%"), L"100%"},
        {wformat(L"a%qb"), L"a%qb"},
        {wformat(L"a%5"), L"a%5"},
        {wformat(L"end%"), L"end%"},
        {wformat(L"%d%n%d", 1, static_cast<int*>(nullptr), 2), L"12"},
        {wformat(L"no conversions"), L"no conversions"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(WideFormat, NullFormatGivesEmptyText) {
    EXPECT_EQ(platform::wformat(nullptr), L"");
}

// In narrow output %S turns a wide string into UTF-8, and %.3S keeps three characters.
TEST(NarrowFormat, SwapsTheMeaningOfUpperAndLowerCaseStrings) {
    EXPECT_EQ(nformat("%s|%S", "narrow", L"\x0416ide"), "narrow|\xD0\x96ide");
    EXPECT_EQ(nformat("%c%C", 'a', L'\x0416'), "a\xD0\x96");
    EXPECT_EQ(nformat("%hs|%ls", "n", L"w"), "n|w");
    EXPECT_EQ(nformat("%08X %s", 0xBEEFu, static_cast<const char*>(nullptr)), "0000BEEF (null)");
    EXPECT_EQ(nformat("%.3S", L"abcdef"), "abc");
}

TEST(WideFormat, VaListFormCanBeUsedTwiceFromTheSameList) {
    struct Helper {
        // Both calls use the same va_list and must give the same text, so vwformat has to leave
        // the caller's list unconsumed.
        static std::wstring twice(const wchar_t* f, ...) {
            va_list ap;
            va_start(ap, f);
            std::wstring a = platform::vwformat(f, ap);
            std::wstring b = platform::vwformat(f, ap);
            va_end(ap);
            return a + L"/" + b;
        }
    };
    EXPECT_EQ(Helper::twice(L"%s=%d", L"x", 3), L"x=3/x=3");
}

TEST(WideFormat, HugeWidthIsBoundedNotFatal) {
    // The result may hold at most 2u << 20 = 2,097,152 characters and must still end with the
    // digit.
    const std::wstring s = wformat(L"%999999999d", 1);
    EXPECT_GE(s.size(), 2u);
    EXPECT_LE(s.size(), 2u << 20);
    EXPECT_EQ(s.back(), L'1');
}

} // namespace
