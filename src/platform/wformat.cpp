/*
 * Implements the printf-style formatters from wformat.h for wide and narrow output with one
 * template. format_impl walks the format once, copies plain characters, and parses each % field
 * into a FieldFormat (flags, width, precision, length modifier). It then calls a per-conversion
 * helper, which pulls its argument from the shared va_list pointer and appends to an Out buffer
 * through emit_field. Each helper must consume exactly the arguments its conversion takes, because
 * every later field reads from the same list. Floating-point digits come from snprintf under a
 * cached "C" locale, and text crosses between narrow and wide through the UTF-8 helpers of text.h.
 */
#include "platform/wformat.h"

#include "platform/text.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <string_view>

namespace platform {
namespace {

// Integer widths follow the Windows data model: long is 32 bits there, so %lu and %lX take
// 32-bit values (DWORD, LONG) as the callers' formats expect.
enum class Size { Char, Short, Int, Long64, Ptr, LongDouble };

// One parsed % field. A precision of -1 means none was given and a width of 0 means no minimum;
// wide_force records an h, l or w modifier that overrides the %s/%c choice made by letter case and
// format width.
struct FieldFormat {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    Size size = Size::Int;
    bool size_given = false;
    char wide_force = 0; // 'h' narrow, 'l' wide, 0 by conversion case
};

// Accumulates the result in the output character type; ascii zero-extends each byte, so in wide
// output bytes above 0x7F become U+0080 to U+00FF.
template <typename CharT> struct Out {
    std::basic_string<CharT> text;

    // Zero or negative counts append nothing, so callers can pass an unclamped difference.
    void pad(int count, CharT c) {
        if (count > 0)
            text.append(static_cast<std::size_t>(count), c);
    }
    void ascii(std::string_view s) {
        for (char c : s)
            text += static_cast<CharT>(static_cast<unsigned char>(c));
    }
};

// Puts `body` into the field: width, left adjustment; zero padding goes after sign/prefix.
template <typename CharT>
void emit_field(Out<CharT>& out, const FieldFormat& field, std::basic_string_view<CharT> prefix,
                std::basic_string_view<CharT> body, bool zero_pad) {
    // Example: width 8, prefix "-", body "42" gives fill 5: "-0000042" when zero_pad, "     -42"
    // right-adjusted, "-42     " with left. A field already wider than the width gets fill 0.
    const int len = static_cast<int>(prefix.size() + body.size());
    const int fill = field.width > len ? field.width - len : 0;
    if (field.left) {
        out.text.append(prefix);
        out.text.append(body);
        out.pad(fill, CharT(' '));
    } else if (zero_pad) {
        out.text.append(prefix);
        out.pad(fill, CharT('0'));
        out.text.append(body);
    } else {
        out.pad(fill, CharT(' '));
        out.text.append(prefix);
        out.text.append(body);
    }
}

// Same zero-extension as Out::ascii; used for prefixes and digits, which are ASCII.
template <typename CharT> std::basic_string<CharT> widen_ascii(std::string_view s) {
    std::basic_string<CharT> r;
    for (char c : s)
        r += static_cast<CharT>(static_cast<unsigned char>(c));
    return r;
}

template <typename CharT>
void format_integer(Out<CharT>& out, const FieldFormat& field, char conv, va_list* ap) {
    // Only d and i are signed; u, o, x and X read the same widths as unsigned values.
    const bool is_signed = conv == 'd' || conv == 'i';
    std::uint64_t magnitude = 0;
    bool negative = false;
    if (is_signed) {
        std::int64_t v;
        // Char and Short arguments arrive promoted to int and are narrowed back, so %hhd of 300
        // prints 44.
        switch (field.size) {
        case Size::Char:
            v = static_cast<signed char>(va_arg(*ap, int));
            break;
        case Size::Short:
            v = static_cast<short>(va_arg(*ap, int));
            break;
        // L also selects 64 bits for integers; Long64 covers ll, z, t, j and I64.
        case Size::Long64:
        case Size::LongDouble:
            v = va_arg(*ap, long long);
            break;
        case Size::Ptr:
            v = static_cast<std::int64_t>(va_arg(*ap, std::intptr_t));
            break;
        default:
            v = va_arg(*ap, int);
            break;
        }
        negative = v < 0;
        // Negating in unsigned arithmetic also covers INT64_MIN, which gives 2^63 where a signed
        // negation would overflow; for -5, ~(2^64 - 5) + 1 = 5.
        magnitude = negative ? (~static_cast<std::uint64_t>(v) + 1) : static_cast<std::uint64_t>(v);
    } else {
        switch (field.size) {
        case Size::Char:
            magnitude = static_cast<unsigned char>(va_arg(*ap, unsigned));
            break;
        case Size::Short:
            magnitude = static_cast<unsigned short>(va_arg(*ap, unsigned));
            break;
        case Size::Long64:
        case Size::LongDouble:
            magnitude = va_arg(*ap, unsigned long long);
            break;
        case Size::Ptr:
            magnitude = va_arg(*ap, std::uintptr_t);
            break;
        default:
            magnitude = va_arg(*ap, unsigned);
            break;
        }
    }

    const unsigned base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
    const char* digits_set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // 72 bytes exceed the 22 octal digits of the largest 64-bit value. A zero magnitude leaves n
    // at 0, and min_digits below turns that into "0" unless precision is 0.
    char buf[72];
    int n = 0;
    for (std::uint64_t m = magnitude; m != 0; m /= base)
        buf[n++] = digits_set[m % base];
    std::string digits(buf, buf + n);
    // Digits come out least significant first, so the string is reversed.
    digits = std::string(digits.rbegin(), digits.rend());
    // Precision is the minimum digit count; an explicit zero precision prints nothing for 0.
    const int min_digits = field.precision >= 0 ? field.precision : 1;
    if (static_cast<int>(digits.size()) < min_digits)
        digits.insert(0, static_cast<std::size_t>(min_digits) - digits.size(), '0');
    // # on octal adds a leading zero only when there is none, so 0 with precision 0 still prints
    // "0" and 8 prints "010".
    if (conv == 'o' && field.alt && (digits.empty() || digits[0] != '0'))
        digits.insert(0, 1, '0');

    std::string prefix;
    if (is_signed) {
        if (negative)
            prefix = "-";
        else if (field.plus)
            prefix = "+";
        else if (field.space)
            prefix = " ";
    }
    // 0x is added only for a nonzero value, and since x is never signed it replaces an empty
    // prefix.
    if (field.alt && magnitude != 0 && (conv == 'x' || conv == 'X'))
        prefix = conv == 'x' ? "0x" : "0X";
    // As in C, zero padding yields to left adjustment and to any precision: %05.3d of 7 gives "
    // 007".
    const bool zero_pad = field.zero && !field.left && field.precision < 0;
    const auto p = widen_ascii<CharT>(prefix);
    const auto d = widen_ascii<CharT>(digits);
    emit_field<CharT>(out, field, p, d, zero_pad);
}

// Flags and precision are ignored; only width and - apply. 0x1A00 prints 0000000000001A00.
template <typename CharT> void format_pointer(Out<CharT>& out, const FieldFormat& field, va_list* ap) {
    const auto v = reinterpret_cast<std::uintptr_t>(va_arg(*ap, void*));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
    const auto body = widen_ascii<CharT>(buf);
    emit_field<CharT>(out, field, {}, body, false);
}

// Created on the first call and kept for the life of the process; a null result from newlocale
// makes format_float skip the locale switch.
locale_t c_numeric_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

template <typename CharT>
void format_float(Out<CharT>& out, const FieldFormat& field, char conv, va_list* ap) {
    // Rebuild a narrow field with numbers only: the C library does the digits, in the "C" locale
    // so the decimal point never depends on what the process set with setlocale.
    std::string f = "%";
    if (field.left)
        f += '-';
    if (field.plus)
        f += '+';
    if (field.space)
        f += ' ';
    if (field.alt)
        f += '#';
    if (field.zero)
        f += '0';
    f += std::to_string(field.width);
    if (field.precision >= 0)
        f += "." + std::to_string(field.precision);
    // Only L reads a long double; every other modifier reads a double, which is what a float
    // argument is promoted to.
    const bool long_double = field.size == Size::LongDouble;
    if (long_double)
        f += 'L';
    f += conv;

    const locale_t loc = c_numeric_locale();
    // uselocale switches the calling thread only, so other threads keep their own locale; the
    // previous one is restored after the loop.
    const locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(nullptr);
    std::string buf(64, '\0');
    // snprintf returns the full length it needed; when that does not fit, the buffer grows to n +
    // 1 and the call repeats. Each try reads from a fresh va_copy, so *ap still points at the
    // argument. Example: 1e300 with %f needs 308 characters, so the 64-byte try fails and the
    // second fits.
    for (;;) {
        va_list copy;
        va_copy(copy, *ap);
        int n;
        if (long_double)
            n = std::snprintf(buf.data(), buf.size(), f.c_str(), va_arg(copy, long double));
        else
            n = std::snprintf(buf.data(), buf.size(), f.c_str(), va_arg(copy, double));
        va_end(copy);
        // A conversion error leaves the field empty.
        if (n < 0) {
            buf.clear();
            break;
        }
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            break;
        }
        buf.assign(static_cast<std::size_t>(n) + 1, '\0');
    }
    if (loc)
        uselocale(old);
    // The caller's list moves past the argument exactly once, after the text is final.
    if (long_double)
        (void)va_arg(*ap, long double);
    else
        (void)va_arg(*ap, double);
    out.ascii(buf);
}

// A string argument into the output: wide or narrow source, precision counts source units.
template <typename CharT>
void format_string(Out<CharT>& out, const FieldFormat& field, bool wide_arg, va_list* ap) {
    std::basic_string<CharT> body;
    // Read as const void* and cast afterwards, because only wide_arg tells the source width.
    const void* arg = va_arg(*ap, const void*);
    if (arg == nullptr) {
        // "(null)" honours precision too: %.3s of a null pointer gives "(nu".
        body = widen_ascii<CharT>(field.precision >= 0 ? std::string("(null)").substr(0, field.precision)
                                                       : "(null)");
    } else if (wide_arg) {
        const auto* s = static_cast<const wchar_t*>(arg);
        // Precision bounds how many source units are read, so the string need not be terminated
        // within them; converted to UTF-8, the result may be longer in bytes than the precision.
        const std::size_t len =
            field.precision >= 0 ? wcsnlen(s, static_cast<std::size_t>(field.precision)) : std::wcslen(s);
        if constexpr (sizeof(CharT) == 1)
            body = to_utf8(std::wstring_view(s, len));
        else
            body.assign(s, len);
    } else {
        const auto* s = static_cast<const char*>(arg);
        const std::size_t len =
            field.precision >= 0 ? strnlen(s, static_cast<std::size_t>(field.precision)) : std::strlen(s);
        if constexpr (sizeof(CharT) == 1)
            body.assign(s, len);
        else
            body = from_utf8(std::string_view(s, len));
    }
    // Width counts output units: UTF-8 bytes in narrow output, wchar_t in wide.
    emit_field<CharT>(out, field, {}, body, false);
}

template <typename CharT>
void format_char(Out<CharT>& out, const FieldFormat& field, bool wide_arg, va_list* ap) {
    std::basic_string<CharT> body;
    if (wide_arg) {
        // A wide character travels through varargs as wint_t; in narrow output it can become
        // several UTF-8 bytes.
        const auto c = static_cast<wchar_t>(va_arg(*ap, wint_t));
        if constexpr (sizeof(CharT) == 1)
            body = to_utf8(std::wstring_view(&c, 1));
        else
            body.assign(1, c);
    } else {
        // A narrow byte above 0x7F is an incomplete UTF-8 sequence on its own, so in wide output
        // it becomes U+FFFD.
        const char c = static_cast<char>(va_arg(*ap, int));
        if constexpr (sizeof(CharT) == 1)
            body.assign(1, c);
        else
            body = from_utf8(std::string_view(&c, 1));
    }
    emit_field<CharT>(out, field, {}, body, false);
}

// Consumes every digit but stops accumulating once the value reaches 100000000, keeping it below
// 10^9 and inside int: "12345678901" yields 123456789. No digits gives 0.
template <typename CharT> int read_number(const CharT*& p) {
    long long v = 0;
    while (*p >= CharT('0') && *p <= CharT('9')) {
        if (v < 100000000)
            v = v * 10 + (*p - CharT('0'));
        ++p;
    }
    return static_cast<int>(v);
}

// Widths beyond this would only serve to exhaust memory.
constexpr int kMaxField = 1 << 20;

template <typename CharT> std::basic_string<CharT> format_impl(const CharT* format, va_list* ap) {
    Out<CharT> out;
    if (format == nullptr)
        return out.text;
    const CharT* p = format;
    while (*p) {
        if (*p != CharT('%')) {
            out.text += *p++;
            continue;
        }
        // start marks the %, so a cut-off or unknown field can be copied back as written.
        const CharT* start = p++;
        FieldFormat field;
        // Flags may come in any order and repeat; each only sets its switch.
        for (;; ++p) {
            if (*p == CharT('-'))
                field.left = true;
            else if (*p == CharT('+'))
                field.plus = true;
            else if (*p == CharT(' '))
                field.space = true;
            else if (*p == CharT('#'))
                field.alt = true;
            else if (*p == CharT('0'))
                field.zero = true;
            else
                break;
        }
        if (*p == CharT('*')) {
            ++p;
            const int w = va_arg(*ap, int);
            // A negative * width means left adjustment, as in C; INT32_MIN has no positive int
            // counterpart, so it goes straight to kMaxField.
            if (w < 0) {
                field.left = true;
                field.width = w == INT32_MIN ? kMaxField : -w;
            } else {
                field.width = w;
            }
        } else {
            field.width = read_number(p);
        }
        if (*p == CharT('.')) {
            ++p;
            if (*p == CharT('*')) {
                ++p;
                const int prec = va_arg(*ap, int);
                // A negative * precision counts as none given.
                field.precision = prec < 0 ? -1 : prec;
            } else {
                field.precision = read_number(p);
            }
        }
        // Both limits apply whether the number came from the format or from *.
        if (field.width > kMaxField)
            field.width = kMaxField;
        if (field.precision > kMaxField)
            field.precision = kMaxField;

        // Length modifiers.
        if (*p == CharT('h')) {
            ++p;
            field.size_given = true;
            // h and l also set the narrow/wide choice for %s and %c.
            field.wide_force = 'h';
            field.size = Size::Short;
            if (*p == CharT('h')) {
                ++p;
                field.size = Size::Char;
            }
        } else if (*p == CharT('l')) {
            ++p;
            field.size_given = true;
            field.wide_force = 'l';
            // A single l stays 32 bits, per the Windows data model above, so %ld and %lu read an
            // int.
            field.size = Size::Int;
            if (*p == CharT('l')) {
                ++p;
                field.size = Size::Long64;
            }
        } else if (*p == CharT('w')) {
            ++p;
            // w only forces wide text; the integer size stays as it was.
            field.wide_force = 'l';
        } else if (*p == CharT('L')) {
            ++p;
            field.size = Size::LongDouble;
        } else if (*p == CharT('z') || *p == CharT('t') || *p == CharT('j')) {
            ++p;
            field.size = Size::Long64;
        } else if (*p == CharT('I')) {
            if (p[1] == CharT('6') && p[2] == CharT('4')) {
                p += 3;
                field.size = Size::Long64;
            } else if (p[1] == CharT('3') && p[2] == CharT('2')) {
                p += 3;
                field.size = Size::Int;
            } else {
                ++p;
                field.size = Size::Ptr;
            }
        }

        const CharT conv = *p;
        if (conv == CharT(0)) {
            // A conversion cut off by the end of the format stays as it is.
            out.text.append(start, p);
            break;
        }
        ++p;
        // In a wide format the lower-case %s/%c are wide; in a narrow one they are narrow.
        constexpr bool wide_format = sizeof(CharT) != 1;
        switch (conv) {
        case CharT('%'):
            out.text += CharT('%');
            break;
        case CharT('d'):
        case CharT('i'):
        case CharT('u'):
        case CharT('o'):
        case CharT('x'):
        case CharT('X'):
            format_integer(out, field, static_cast<char>(conv), ap);
            break;
        case CharT('p'):
            format_pointer(out, field, ap);
            break;
        case CharT('e'):
        case CharT('E'):
        case CharT('f'):
        case CharT('F'):
        case CharT('g'):
        case CharT('G'):
        case CharT('a'):
        case CharT('A'):
            format_float(out, field, static_cast<char>(conv), ap);
            break;
        case CharT('s'):
        case CharT('S'):
        case CharT('c'):
        case CharT('C'): {
            bool wide_arg;
            // Example: in nformat, %S takes a wide string and %s a narrow one, while %ls is wide
            // in both formats.
            if (field.wide_force == 'l')
                wide_arg = true;
            else if (field.wide_force == 'h')
                wide_arg = false;
            else
                wide_arg = (conv == CharT('s') || conv == CharT('c')) ? wide_format : !wide_format;
            if (conv == CharT('s') || conv == CharT('S'))
                format_string(out, field, wide_arg, ap);
            else
                format_char(out, field, wide_arg, ap);
            break;
        }
        case CharT('n'):
            // Writing through an argument is never done; the pointer is only consumed.
            (void)va_arg(*ap, void*);
            break;
        // An unknown letter copies the whole field text, so "%5q" stays "%5q"; any argument
        // already read for * stays consumed.
        default:
            out.text.append(start, p);
            break;
        }
    }
    return out.text;
}

} // namespace

// Formats from a copy, so the caller's va_list stays where it was and can be used again;
// format_impl advances the copy through the pointer.
std::wstring vwformat(const wchar_t* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    std::wstring r = format_impl<wchar_t>(format, &ap);
    va_end(ap);
    return r;
}

std::wstring wformat(const wchar_t* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::wstring r = vwformat(format, ap);
    va_end(ap);
    return r;
}

// Narrow twin of vwformat: the same parser, with %s and %c narrow by default.
std::string vnformat(const char* format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    std::string r = format_impl<char>(format, &ap);
    va_end(ap);
    return r;
}

std::string nformat(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string r = vnformat(format, ap);
    va_end(ap);
    return r;
}

} // namespace platform
