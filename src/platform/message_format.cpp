/*
 * Expands message text: inserts %1 to %99, escapes, soft line breaks and wrapping. An insert's
 * optional !fmt! is rebuilt by parse_insert_format into exactly one printf conversion.
 * format_insert then draws the width, precision and value from the caller's slots and passes them
 * to wformat through call, with an argument count fixed by the number of stars. expand also
 * reports the highest slot it touched, which lets FormatMessageW count its arguments in a first
 * pass. Output over kMaxMessageLength fails, and wrap runs last, on the whole expanded text.
 */
#include "platform/message_text.h"

#include "platform/wformat.h"

#include <algorithm>

namespace platform::msg {
namespace {

// Chooses how a slot's bits are cast before they reach wformat.
enum class Kind { Pointer, Int32, Int64 };

struct InsertFormat {
    std::wstring printf; // one conversion, rebuilt from the parsed parts
    int stars = 0;       // slots taken by '*' before the value
    Kind kind = Kind::Pointer;
};

// Caps every width and precision, so no single field can demand more than a whole message.
constexpr int kMaxField = static_cast<int>(kMaxMessageLength);

// Reads an insert format such as "08X", "-*s", "I64u" into a single printf conversion; anything
// else (several conversions, floating point, %n) is refused so no argument is ever misread.
std::optional<InsertFormat> parse_insert_format(std::wstring_view f) {
    InsertFormat r;
    std::wstring out = L"%";
    std::size_t i = 0;
    // Flag characters are copied in their given order.
    while (i < f.size() && std::wstring_view(L"-+ #0").find(f[i]) != std::wstring_view::npos)
        out += f[i++];
    // A '*' takes a slot; digits are clamped as they accumulate, so "99999999" becomes kMaxField
    // and cannot overflow.
    auto number = [&]() -> bool {
        if (i < f.size() && f[i] == L'*') {
            ++i;
            ++r.stars;
            out += L'*';
            return true;
        }
        long v = 0;
        bool any = false;
        while (i < f.size() && f[i] >= L'0' && f[i] <= L'9') {
            v = std::min<long>(v * 10 + (f[i++] - L'0'), kMaxField);
            any = true;
        }
        if (any)
            out += std::to_wstring(v);
        return true;
    };
    number();
    if (i < f.size() && f[i] == L'.') {
        ++i;
        out += L'.';
        number();
    }
    bool wide64 = false;
    const std::wstring_view rest = f.substr(i);
    // Longer prefixes come first ("I64" before "I", "hh" before "h", "ll" before "l"), so a short
    // prefix never takes part of a longer one. I, z, j and t count as 64-bit.
    for (std::wstring_view len : {L"I64", L"I32", L"hh", L"ll", L"h", L"l", L"w", L"I", L"z", L"j", L"t"}) {
        if (rest.substr(0, len.size()) == len) {
            wide64 =
                len == L"I64" || len == L"ll" || len == L"I" || len == L"z" || len == L"j" || len == L"t";
            out += len;
            i += len.size();
            break;
        }
    }
    // Exactly one character must remain, the conversion itself: "08X" passes, "08Xz" fails.
    if (i + 1 != f.size())
        return std::nullopt;
    const wchar_t conv = f[i];
    switch (conv) {
    case L's':
    case L'S':
    case L'p':
        r.kind = Kind::Pointer;
        break;
    case L'd':
    case L'i':
    case L'u':
    case L'o':
    case L'x':
    case L'X':
    case L'c':
    case L'C':
        r.kind = wide64 ? Kind::Int64 : Kind::Int32;
        break;
    default:
        return std::nullopt;
    }
    out += conv;
    r.printf = std::move(out);
    return r;
}

int clamp_field(std::uintptr_t slot) {
    // Takes the low int bits of the slot and clamps them to plus or minus kMaxField; a negative
    // width passes through unchanged.
    const auto v = static_cast<long long>(static_cast<int>(slot));
    return static_cast<int>(std::max<long long>(-kMaxField, std::min<long long>(v, kMaxField)));
}

// stars is at most 2 (width and precision), so the default case always takes two field arguments.
template <typename V> std::wstring call(const InsertFormat& f, int a, int b, V v) {
    switch (f.stars) {
    case 0:
        return wformat(f.printf.c_str(), v);
    case 1:
        return wformat(f.printf.c_str(), a, v);
    default:
        return wformat(f.printf.c_str(), a, b, v);
    }
}

std::wstring format_insert(const InsertFormat& f, const InsertSlot& slots, unsigned index) {
    int field[2] = {0, 0};
    // Star values come first, in slot order: "%1!*.*s!" reads its width from slot 1, its precision
    // from slot 2 and the string from slot 3.
    for (int k = 0; k < f.stars; ++k)
        field[k] = clamp_field(slots(index + static_cast<unsigned>(k)));
    const std::uintptr_t v = slots(index + static_cast<unsigned>(f.stars));
    switch (f.kind) {
    case Kind::Pointer:
        return call(f, field[0], field[1], reinterpret_cast<const void*>(v));
    case Kind::Int32:
        return call(f, field[0], field[1], static_cast<int>(v));
    default:
        return call(f, field[0], field[1], static_cast<long long>(v));
    }
}

// Regular line breaks become spaces, %n breaks stay; lines are cut at the last space that
// keeps them within `width`, or hard at `width` when there is none.
std::wstring wrap(const std::wstring& text, unsigned width) {
    std::wstring out;
    std::size_t line_start = 0;
    for (wchar_t c : text) {
        out += c;
        if (c == L'\n') {
            line_start = out.size();
            continue;
        }
        if (out.size() - line_start > width) {
            // Searches from the character just added, so a space that overflowed the line can
            // itself become the break.
            const std::size_t space = out.rfind(L' ', out.size() - 1);
            if (space != std::wstring::npos && space >= line_start) {
                out.replace(space, 1, L"\r\n");
                line_start = space + 2;
            } else {
                // Without a space, the break goes before the last character: "abcd" at width 3
                // becomes "abc", CR LF, "d", and line_start points at 'd'.
                out.insert(out.size() - 1, L"\r\n");
                line_start = out.size() - 1;
            }
        }
    }
    return out;
}

} // namespace

std::optional<std::wstring> expand(std::wstring_view text, bool ignore_inserts, unsigned max_width,
                                   const InsertSlot& slots, DWORD& error, unsigned* highest_slot) {
    std::wstring out;
    unsigned highest = 0;
    // With a width, every CR, LF or CR LF in the source becomes one space; only %n and %r put
    // breaks back.
    const bool soft_breaks = max_width != 0;
    auto too_long = [&] { return out.size() > kMaxMessageLength; };

    // The length is checked on each step, so expansion stops soon after passing the maximum and
    // fails below.
    for (std::size_t i = 0; i < text.size() && !too_long(); ++i) {
        const wchar_t c = text[i];
        if (soft_breaks && (c == L'\r' || c == L'\n')) {
            if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')
                ++i;
            out += L' ';
            continue;
        }
        // With inserts ignored, '%' and what follows it are copied literally.
        if (c != L'%' || ignore_inserts) {
            out += c;
            continue;
        }
        if (++i >= text.size())
            break; // a lone '%' at the end stands for nothing
        const wchar_t e = text[i];
        // %0 drops everything after it, including the CR LF that parse_catalog appends.
        if (e == L'0')
            break;
        if (e >= L'1' && e <= L'9') {
            // At most two digits are read: "%123" is insert 12 followed by a literal '3'.
            unsigned index = static_cast<unsigned>(e - L'0');
            if (i + 1 < text.size() && text[i + 1] >= L'0' && text[i + 1] <= L'9')
                index = index * 10 + static_cast<unsigned>(text[++i] - L'0');
            InsertFormat f{L"%s", 0, Kind::Pointer};
            if (i + 1 < text.size() && text[i + 1] == L'!') {
                // A missing closing '!' or an unusable format fails the whole expansion with
                // ERROR_INVALID_PARAMETER.
                const std::size_t close = text.find(L'!', i + 2);
                std::optional<InsertFormat> parsed;
                if (close != std::wstring_view::npos)
                    parsed = parse_insert_format(text.substr(i + 2, close - i - 2));
                if (!parsed) {
                    error = ERROR_INVALID_PARAMETER;
                    return std::nullopt;
                }
                f = std::move(*parsed);
                i = close;
            }
            // Star slots count too: "%2!*s!" reports 3.
            highest = std::max(highest, index + static_cast<unsigned>(f.stars));
            // Slots are called on every pass, including the counting pass, which is why
            // FormatMessageW then passes zeros.
            out += format_insert(f, slots, index);
            continue;
        }
        switch (e) {
        case L'n':
            out += L"\r\n";
            break;
        case L'r':
            out += L'\r';
            break;
        case L't':
            out += L'\t';
            break;
        case L'b':
            out += L' ';
            break;
        default: // %% %. %! %space and any other: the character itself
            out += e;
            break;
        }
    }
    // Not written when a bad insert format returned early.
    if (highest_slot)
        *highest_slot = highest;
    if (too_long()) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return std::nullopt;
    }
    // Width 0xFF, the largest the mask allows, turns line breaks into spaces but never wraps.
    if (soft_breaks && max_width < 0xFF)
        out = wrap(out, max_width);
    return out;
}

} // namespace platform::msg
