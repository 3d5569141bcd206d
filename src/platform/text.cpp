/*
 * Converts wide strings, which hold one whole code point per wchar_t, to and from UTF-8, UTF-16
 * and single-byte code page 1251. Each function walks its input once and appends to a reserved
 * output string. Bad input never fails: ill-formed Unicode becomes U+FFFD, and characters code
 * page 1251 lacks become '?'.
 */
#include "platform/text.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A Unicode scalar value is anything up to U+10FFFF outside the surrogate range D800..DFFF.
bool is_scalar(char32_t c) {
    return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
}

void append_utf8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF come out as the three bytes of U+FFFD, so the output is
    // always well-formed UTF-8.
    if (!is_scalar(c))
        c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Code page 1251, bytes 0x80..0xBF; 0 marks the one unassigned byte (0x98).
constexpr std::array<char16_t, 64> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A,
    0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0000, 0x2122,
    0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6,
    0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456,
    0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// ASCII passes through. U+0410..U+044F maps in order onto 0xC0..0xFF, so U+0416 gives 0xC6. Other
// characters are looked up in the table, whose zero entry never matches, and anything not found
// gives '?'.
char cp1251_byte(wchar_t wc) {
    const auto c = static_cast<char32_t>(wc);
    if (c < 0x80)
        return static_cast<char>(c);
    if (c >= 0x0410 && c <= 0x044F)
        return static_cast<char>(0xC0 + (c - 0x0410));
    for (std::size_t i = 0; i < kCp1251High.size(); ++i) {
        if (kCp1251High[i] != 0 && kCp1251High[i] == c)
            return static_cast<char>(0x80 + i);
    }
    return '?';
}

} // namespace

std::wstring from_utf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        }
        int extra;
        char32_t c;
        char32_t min;
        // Only these lead bytes can start a valid sequence. A stray continuation byte, 0xC0, 0xC1
        // or 0xF5..0xFF becomes one U+FFFD on its own.
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1, c = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2, c = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3, c = b & 0x07, min = 0x10000;
        } else {
            out += static_cast<wchar_t>(kReplacement);
            ++i;
            continue;
        }
        // A truncated or broken sequence is replaced by one U+FFFD for the bytes consumed so far
        // (the maximal valid prefix), and decoding resumes at the offending byte.
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= n || (p[j] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (p[j] & 0x3F);
            // Reject overlong forms, surrogates and values past U+10FFFF as early as the second byte.
            if (k == 0) {
                // These are the value bits known after the second byte, shifted to their final
                // place. For E0 80, top is 0 < 0x800 (overlong), and for ED A0, top is 0xD800 (a
                // surrogate); both stop at once.
                const char32_t top = c << (6 * (extra - 1));
                if ((extra == 2 && (top < min || (top >= 0xD800 && top <= 0xDFFF))) ||
                    (extra == 3 && (top < min || top > 0x10FFFF))) {
                    ok = false;
                    break;
                }
            }
        }
        if (!ok || c < min || !is_scalar(c)) {
            out += static_cast<wchar_t>(kReplacement);
            // j is the first byte not consumed, and at least one byte is always skipped, so the
            // loop advances. When E2 82 is followed by 'A', j is i+2: one U+FFFD covers E2 82 and
            // 'A' is decoded next.
            i = (j > i + 1) ? j : i + 1;
            continue;
        }
        out += static_cast<wchar_t>(c);
        i = j;
    }
    return out;
}

std::string to_utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text)
        append_utf8(out, static_cast<char32_t>(wc));
    return out;
}

std::u16string to_utf16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        char32_t c = static_cast<char32_t>(wc);
        if (!is_scalar(c))
            c = kReplacement;
        if (c < 0x10000) {
            out += static_cast<char16_t>(c);
        } else {
            // For example, U+1F600 leaves 0xF600, giving the pair D83D (0xD800 + 0x3D) and DE00
            // (0xDC00 + 0x200).
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        }
    }
    return out;
}

std::wstring from_utf16(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Only a high surrogate directly followed by a low one is combined. Each lone
            // surrogate unit becomes its own U+FFFD.
            out += static_cast<wchar_t>(0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            out += static_cast<wchar_t>(kReplacement);
        } else {
            out += static_cast<wchar_t>(u);
        }
    }
    return out;
}

// Always gives exactly one byte per wchar_t.
std::string to_cp1251(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text)
        out += cp1251_byte(wc);
    return out;
}

} // namespace platform
