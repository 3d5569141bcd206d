/*
 * Turns the bytes of a .reg export into a Hive: a map from folded key path to that key's values,
 * each value a type and raw bytes. parse_registry_text decodes the file, splits it into lines,
 * joins hex lines continued with a backslash, and passes headers and value lines to Parser. Parser
 * keeps the current key from one line to the next. fold upper-cases paths and value names, and the
 * registry calls use the same function for lookups. canonical_root maps both spellings of a root
 * to its long name. String data is stored as wchar_t units whether it was written quoted or as hex
 * bytes.
 */
#include "platform/registry_file.h"

#include "platform/registry.h"
#include "platform/text.h"

#include <cwctype>
#include <locale.h>
#include <optional>

namespace platform::reg {
namespace {

// Each root has a long and a short spelling, and canonical_root returns the long one. So HKLM\X
// and HKEY_LOCAL_MACHINE\X name the same key.
constexpr const wchar_t* kRoots[][2] = {
    {L"HKEY_CLASSES_ROOT", L"HKCR"}, {L"HKEY_CURRENT_USER", L"HKCU"},   {L"HKEY_LOCAL_MACHINE", L"HKLM"},
    {L"HKEY_USERS", L"HKU"},         {L"HKEY_CURRENT_CONFIG", L"HKCC"}, {L"HKEY_DYN_DATA", L"HKDD"},
};

locale_t folding_locale() {
    // If C.UTF-8 cannot be created, newlocale returns null and fold then folds only ASCII.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

std::wstring_view trim(std::wstring_view s) {
    while (!s.empty() && (s.front() == L' ' || s.front() == L'\t'))
        s.remove_prefix(1);
    // Trailing CR is stripped because lines are split on LF alone.
    while (!s.empty() && (s.back() == L' ' || s.back() == L'\t' || s.back() == L'\r'))
        s.remove_suffix(1);
    return s;
}

bool starts_with_ci(std::wstring_view s, std::wstring_view prefix) {
    return s.size() >= prefix.size() && fold(s.substr(0, prefix.size())) == fold(prefix);
}

int hex_digit(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// 1..max_digits hex digits and nothing else.
std::optional<std::uint64_t> parse_hex(std::wstring_view s, std::size_t max_digits) {
    s = trim(s);
    // max_digits bounds the value: 8 digits fill a DWORD and 2 a byte. "1f" gives 31, while "100"
    // with max 2 fails.
    if (s.empty() || s.size() > max_digits)
        return std::nullopt;
    std::uint64_t v = 0;
    for (wchar_t c : s) {
        const int d = hex_digit(c);
        if (d < 0)
            return std::nullopt;
        v = (v << 4) | static_cast<unsigned>(d);
    }
    return v;
}

std::optional<std::vector<BYTE>> parse_hex_list(std::wstring_view s) {
    std::vector<BYTE> out;
    s = trim(s);
    if (s.empty())
        return out;
    while (true) {
        // Items are split at commas, and each must be one or two hex digits. " 01, 2,ff" gives 01
        // 02 FF, while an empty item in the middle fails the whole list.
        const std::size_t comma = s.find(L',');
        const std::wstring_view item = s.substr(0, comma);
        const auto b = parse_hex(item, 2);
        if (!b) {
            // A comma at the very end (left from a continuation) is accepted.
            if (comma == std::wstring_view::npos && trim(item).empty() && !out.empty())
                break;
            return std::nullopt;
        }
        out.push_back(static_cast<BYTE>(*b));
        if (comma == std::wstring_view::npos)
            break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

void append_units(std::vector<BYTE>& data, const std::wstring& units) {
    // Copies the units' bytes as they are in memory, so the stored size is units times
    // sizeof(wchar_t), in host byte order.
    const auto* p = reinterpret_cast<const BYTE*>(units.data());
    data.insert(data.end(), p, p + units.size() * sizeof(wchar_t));
}

// Hex data of a string type is text in the file's encoding (UTF-16LE, or narrow for REGEDIT4);
// it is kept as wchar_t units like every other string value. An odd last byte stays a unit.
std::vector<BYTE> string_data_from_bytes(const std::vector<BYTE>& bytes, bool narrow) {
    std::wstring units;
    if (narrow) {
        units = from_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
        std::u16string u16;
        // Pairs are joined low byte first. 25,00,54,00,00,00 gives the units %, T and NUL.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            u16 += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        units = from_utf16(u16);
        if (bytes.size() % 2)
            units += static_cast<wchar_t>(bytes.back());
    }
    std::vector<BYTE> data;
    append_units(data, units);
    return data;
}

bool is_string_type(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A quoted text starting at s[0] == '"'; `rest` receives what follows the closing quote.
std::optional<std::wstring> parse_quoted(std::wstring_view s, std::wstring_view& rest) {
    if (s.empty() || s[0] != L'"')
        return std::nullopt;
    std::wstring out;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const wchar_t c = s[i];
        if (c == L'\\' && i + 1 < s.size() && (s[i + 1] == L'\\' || s[i + 1] == L'"')) {
            // Only \\ and \" are escapes; any other backslash stands for itself.
            out += s[++i];
        } else if (c == L'"') {
            rest = s.substr(i + 1);
            return out;
        } else {
            out += c;
        }
    }
    // No closing quote: the line is refused.
    return std::nullopt;
}

// The folded path of a key header's text, or nothing when it is not a usable path.
std::optional<std::wstring> key_path(std::wstring_view text) {
    if (text.find(L'\0') != std::wstring_view::npos)
        return std::nullopt; // a name no caller could spell
    const std::size_t sep = text.find(L'\\');
    // With no backslash, sep is npos and substr takes the whole text, so a header naming only a
    // root, such as [HKCU], is accepted.
    const std::wstring root = canonical_root(text.substr(0, sep));
    if (root.empty())
        return std::nullopt;
    std::wstring path = root;
    if (sep != std::wstring_view::npos) {
        std::wstring_view rest = text.substr(sep + 1);
        while (!rest.empty() && rest.back() == L'\\')
            rest.remove_suffix(1);
        // A root followed only by backslashes, or a path with an empty segment, is refused.
        if (rest.empty() || rest.find(L"\\\\") != std::wstring_view::npos)
            return std::nullopt;
        path += L'\\';
        path += rest;
    }
    return fold(path);
}

std::wstring decode_file(std::string_view bytes) {
    // Only a UTF-16LE byte-order mark switches decoding; a trailing odd byte is ignored. Any other
    // input has its UTF-8 mark dropped and is read as UTF-8.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string u16;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            u16 += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return from_utf16(u16);
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    return from_utf8(bytes);
}

class Parser {
public:
    explicit Parser(Hive& hive) : hive_(hive) {}

    void header(std::wstring_view line) {
        // Every header clears the current key first, so the values under an unusable header are
        // dropped instead of landing in the previous key.
        current_ = nullptr;
        if (line.size() < 2 || line.back() != L']')
            return;
        std::wstring_view inner = line.substr(1, line.size() - 2);
        const bool remove = !inner.empty() && inner[0] == L'-';
        // With a leading '-', the header asks remove_key to delete the key, and afterwards no key
        // is current.
        if (remove)
            inner.remove_prefix(1);
        const auto path = key_path(trim(inner));
        if (!path)
            return;
        if (remove) {
            remove_key(*path);
            return;
        }
        current_ = &ensure_key(*path);
    }

    // One logical value line (continuations already joined).
    void value(std::wstring_view line) {
        if (current_ == nullptr)
            return;
        std::wstring name;
        std::wstring_view rest;
        // The line is never empty here, because the caller skips blank lines.
        if (line[0] == L'@') {
            rest = line.substr(1);
        } else {
            auto quoted = parse_quoted(line, rest);
            if (!quoted || quoted->find(L'\0') != std::wstring::npos)
                return;
            name = std::move(*quoted);
        }
        rest = trim(rest);
        if (rest.empty() || rest[0] != L'=')
            return;
        rest = trim(rest.substr(1));
        const std::wstring folded = fold(name);
        // A "-" value deletes the value. A value that cannot be parsed leaves any earlier value in
        // place.
        if (rest == L"-") {
            current_->values.erase(folded);
            return;
        }
        if (auto v = parse_value(rest))
            current_->values[folded] = std::move(*v);
    }

    bool narrow_strings = false;

private:
    std::optional<Value> parse_value(std::wstring_view rest) const {
        Value v;
        if (!rest.empty() && rest[0] == L'"') {
            std::wstring_view after;
            auto text = parse_quoted(rest, after);
            if (!text || !trim(after).empty())
                return std::nullopt;
            v.type = REG_SZ;
            // The text is stored with its NUL, so "ab" becomes 3 units.
            text->push_back(L'\0');
            append_units(v.data, *text);
            return v;
        }
        if (starts_with_ci(rest, L"dword:")) {
            const auto n = parse_hex(rest.substr(6), 8);
            if (!n)
                return std::nullopt;
            v.type = REG_DWORD;
            // Stored little-endian: dword:0000000f becomes 0F 00 00 00.
            for (int i = 0; i < 4; ++i)
                v.data.push_back(static_cast<BYTE>(*n >> (8 * i)));
            return v;
        }
        if (!starts_with_ci(rest, L"hex"))
            return std::nullopt;
        rest.remove_prefix(3);
        // Plain hex: is REG_BINARY; hex(N): takes N as the type, as in hex(2) for REG_EXPAND_SZ or
        // hex(7) for REG_MULTI_SZ.
        v.type = REG_BINARY;
        if (!rest.empty() && rest[0] == L'(') {
            const std::size_t close = rest.find(L')');
            if (close == std::wstring_view::npos)
                return std::nullopt;
            const auto t = parse_hex(rest.substr(1, close - 1), 8);
            if (!t)
                return std::nullopt;
            v.type = static_cast<DWORD>(*t);
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest[0] != L':')
            return std::nullopt;
        auto bytes = parse_hex_list(rest.substr(1));
        if (!bytes)
            return std::nullopt;
        // String types are re-encoded into wchar_t units like quoted strings, and other types keep
        // their bytes as written.
        v.data = is_string_type(v.type) ? string_data_from_bytes(*bytes, narrow_strings) : std::move(*bytes);
        return v;
    }

    Key& ensure_key(const std::wstring& path) {
        // Each ancestor is created first, so a header for A\B\C also makes A\B present and
        // openable.
        for (std::size_t pos = path.find(L'\\'); pos != std::wstring::npos; pos = path.find(L'\\', pos + 1))
            hive_.keys.try_emplace(path.substr(0, pos));
        return hive_.keys[path];
    }

    void remove_key(const std::wstring& path) {
        if (path.find(L'\\') == std::wstring::npos)
            return; // roots stay
        const std::wstring below = path + L'\\';
        // The erase starts at the key. An entry is erased while it equals the path or begins with
        // the path plus a backslash, so a sibling such as A\BC is kept when A\B goes.
        auto it = hive_.keys.lower_bound(path);
        while (it != hive_.keys.end() &&
               (it->first == path || it->first.compare(0, below.size(), below) == 0))
            it = hive_.keys.erase(it);
    }

    Hive& hive_;
    Key* current_ = nullptr;
};

// Only hex values can continue onto the next line, so only they are joined. A quoted string that
// ends in a backslash is taken as it stands.
bool is_hex_value_line(std::wstring_view line) {
    std::wstring_view rest;
    if (line.empty())
        return false;
    if (line[0] == L'@') {
        rest = line.substr(1);
    } else if (!parse_quoted(line, rest)) {
        return false;
    }
    rest = trim(rest);
    if (rest.empty() || rest[0] != L'=')
        return false;
    return starts_with_ci(trim(rest.substr(1)), L"hex");
}

} // namespace

std::wstring fold(std::wstring_view text) {
    std::wstring out(text);
    const locale_t loc = folding_locale();
    for (auto& c : out) {
        // ASCII is folded without the locale, so paths still fold when the locale is missing.
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        else if (c >= 0x80 && loc)
            c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), loc));
    }
    return out;
}

std::wstring canonical_root(std::wstring_view name) {
    const std::wstring folded = fold(name);
    for (const auto& r : kRoots) {
        if (folded == r[0] || folded == r[1])
            return r[0];
    }
    return {};
}

Hive parse_registry_text(std::string_view bytes) {
    Hive hive;
    // The six roots exist in every hive, even one parsed from empty input.
    for (const auto& r : kRoots)
        hive.keys.try_emplace(r[0]);

    const std::wstring text = decode_file(bytes);
    std::vector<std::wstring_view> lines;
    std::wstring_view all(text);
    while (!all.empty()) {
        const std::size_t nl = all.find(L'\n');
        lines.push_back(all.substr(0, nl));
        if (nl == std::wstring_view::npos)
            break;
        all.remove_prefix(nl + 1);
    }

    Parser parser(hive);
    bool first = true;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::wstring_view line = trim(lines[i]);
        if (line.empty() || line[0] == L';')
            continue;
        // Only the first meaningful line may be a signature, and REGEDIT4 marks hex strings as
        // narrow. A signature found later fails to parse as a value and is ignored.
        if (first) {
            first = false;
            if (line == L"REGEDIT4") {
                parser.narrow_strings = true;
                continue;
            }
            if (starts_with_ci(line, L"Windows Registry Editor Version"))
                continue;
        }
        if (line[0] == L'[') {
            parser.header(line);
            continue;
        }
        if (!is_hex_value_line(line)) {
            parser.value(line);
            continue;
        }
        // Hex lists go on over lines that end with a backslash.
        std::wstring joined(line);
        // Each step drops the backslash and appends the next line trimmed. So "hex:01,\" followed
        // by "02" becomes hex:01,02, and a blank or comment line in between is swallowed.
        while (!joined.empty() && joined.back() == L'\\' && i + 1 < lines.size()) {
            joined.pop_back();
            joined += trim(lines[++i]);
        }
        // A backslash on the file's last line is dropped, since there is no next line to join.
        if (!joined.empty() && joined.back() == L'\\')
            joined.pop_back();
        parser.value(joined);
    }
    return hive;
}

} // namespace platform::reg
