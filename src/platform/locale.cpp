/*
 * Answers Win32-style locale queries from the POSIX environment and LANG lines in locale files,
 * and keeps each thread's preferred UI language list. The user and system locales each pass
 * through from_posix, which cuts off the encoding and modifier, turns underscores into dashes and
 * rejects anything unusable. Conversions between names and LCIDs go through the fixed kLocales
 * table, matching names regardless of case. SetThreadPreferredUILanguages either replaces the
 * thread_local list as a whole or leaves it unchanged. GetThreadPreferredUILanguages may append
 * the user and system locales to that list and writes the result as a double-zero-terminated
 * string; failures return 0 or false and set the last error.
 */
#include "platform/locale.h"

#include "platform/last_error.h"
#include "platform/text.h"

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <optional>
#include <string_view>

namespace {

// One row of the name/LCID table; find_name and name_of both scan it linearly and return the first
// row that matches.
struct LocaleEntry {
    const wchar_t* name;
    LCID lcid;
};

// The shipped languages and the common others.
constexpr LocaleEntry kLocales[] = {
    {L"ar-SA", 0x0401}, {L"bg-BG", 0x0402}, {L"ca-ES", 0x0403}, {L"zh-TW", 0x0404}, {L"cs-CZ", 0x0405},
    {L"da-DK", 0x0406}, {L"de-DE", 0x0407}, {L"el-GR", 0x0408}, {L"en-US", 0x0409}, {L"fi-FI", 0x040B},
    {L"fr-FR", 0x040C}, {L"he-IL", 0x040D}, {L"hu-HU", 0x040E}, {L"it-IT", 0x0410}, {L"ja-JP", 0x0411},
    {L"ko-KR", 0x0412}, {L"nl-NL", 0x0413}, {L"nb-NO", 0x0414}, {L"pl-PL", 0x0415}, {L"pt-BR", 0x0416},
    {L"ro-RO", 0x0418}, {L"ru-RU", 0x0419}, {L"hr-HR", 0x041A}, {L"sk-SK", 0x041B}, {L"sv-SE", 0x041D},
    {L"th-TH", 0x041E}, {L"tr-TR", 0x041F}, {L"id-ID", 0x0421}, {L"uk-UA", 0x0422}, {L"be-BY", 0x0423},
    {L"sl-SI", 0x0424}, {L"et-EE", 0x0425}, {L"lv-LV", 0x0426}, {L"lt-LT", 0x0427}, {L"vi-VN", 0x042A},
    {L"kk-KZ", 0x043F}, {L"zh-CN", 0x0804}, {L"de-CH", 0x0807}, {L"en-GB", 0x0809}, {L"es-MX", 0x080A},
    {L"pt-PT", 0x0816}, {L"de-AT", 0x0C07}, {L"en-AU", 0x0C09}, {L"es-ES", 0x0C0A}, {L"fr-CA", 0x0C0C},
    {L"en-CA", 0x1009},
};

// Pseudo LCIDs that LCIDToLocaleName resolves, on each call, to the current user or system locale
// instead of looking them up in the table.
constexpr LCID kLocaleUserDefault = 0x0400;
constexpr LCID kLocaleSystemDefault = 0x0800;
// Returned by LocaleNameToLCID for an empty name.
constexpr LCID kLocaleInvariant = 0x007F;
// Flag bit selecting hex LANGID entries instead of names; both entry points reject it when
// combined with MUI_LANGUAGE_NAME.
constexpr DWORD kMuiLanguageId = 0x4;

// Each thread has its own list, and a new thread starts with it empty; only
// SetThreadPreferredUILanguages writes it.
thread_local std::vector<std::wstring> t_ui_languages;

// Lengths are compared first, so "en-us" equals "en-US" but "en" never equals "en-US"; each wide
// character is folded with towlower.
bool same_ci(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

// A locale name we can hand out: letters, digits and dashes, not too long.
bool usable_name(std::wstring_view name) {
    // LOCALE_NAME_MAX_LENGTH counts the terminator, so at most 84 characters pass; any accepted
    // name then fits, with its zero, in an 85-character buffer.
    if (name.empty() || name.size() >= static_cast<std::size_t>(LOCALE_NAME_MAX_LENGTH))
        return false;
    for (wchar_t c : name) {
        const bool ok =
            (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-';
        if (!ok)
            return false;
    }
    return true;
}

// "ru_RU.UTF-8@euro" -> "ru-RU"; C, POSIX and anything unusable -> nothing.
std::optional<std::wstring> from_posix(std::string_view value) {
    // Cuts at the first '.' or '@': "ru_RU.UTF-8@euro" becomes "ru_RU". When neither is present,
    // find_first_of gives npos and the whole value is kept.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX")
        return std::nullopt;
    std::wstring name = platform::from_utf8(value);
    for (auto& c : name) {
        if (c == L'_')
            c = L'-';
    }
    // Checked after conversion, so non-ASCII letters and any leftover punctuation reject the
    // value.
    if (!usable_name(name))
        return std::nullopt;
    return name;
}

std::optional<std::wstring> user_locale() {
    // The first variable that is set decides, as for the C library's message category.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        // An empty variable counts as unset, but a set one decides even when unusable: with
        // LC_ALL=C the result is nothing, and LANG is never consulted.
        if (v && *v)
            return from_posix(v);
    }
    return std::nullopt;
}

// A missing or unreadable file gives nothing, because the first getline fails. Each line may have
// leading blanks and an "export " prefix, but it must then start with LANG=.
std::optional<std::wstring> lang_from_file(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::optional<std::wstring> found;
    while (std::getline(in, line)) {
        std::string_view s = line;
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        if (s.substr(0, 7) == "export ")
            s.remove_prefix(7);
        if (s.substr(0, 5) != "LANG=")
            continue;
        s.remove_prefix(5);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
            s.remove_suffix(1);
        // Removes one pair of matching quotes only: 'en_US' becomes en_US. A value with mismatched
        // quotes keeps them and is then rejected by usable_name.
        if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
            s = s.substr(1, s.size() - 2);
        // An unusable later LANG= line also overwrites an earlier usable one, leaving nothing.
        found = from_posix(s); // the last assignment wins, as in a shell
    }
    return found;
}

std::optional<std::wstring> system_locale() {
    // CORVANE_SYSTEM_LOCALE_FILE names the one file to read instead of the system's (tests).
    if (const char* v = std::getenv("CORVANE_SYSTEM_LOCALE_FILE"); v && *v)
        return lang_from_file(v);
    // /etc/locale.conf is read only when /etc/default/locale yields nothing.
    if (auto name = lang_from_file("/etc/default/locale"))
        return name;
    return lang_from_file("/etc/locale.conf");
}

// Checks run in order: bad arguments, then no configured locale, then buffer size. A null buffer
// is always an error here, so there is no size query. "ru-RU" returns 6.
int copy_name(const std::optional<std::wstring>& name, wchar_t* buffer, int capacity) {
    if (buffer == nullptr || capacity < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!name) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const int needed = static_cast<int>(name->size()) + 1;
    if (capacity < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    name->copy(buffer, name->size());
    buffer[name->size()] = L'\0';
    return needed;
}

const LocaleEntry* find_name(std::wstring_view name) {
    for (const auto& e : kLocales) {
        if (same_ci(e.name, name))
            return &e;
    }
    return nullptr;
}

// An empty result stands for an unknown LCID; every caller treats it as failure.
std::wstring name_of(LCID lcid) {
    for (const auto& e : kLocales) {
        if (e.lcid == lcid)
            return e.name;
    }
    return {};
}

} // namespace

int GetUserDefaultLocaleName(wchar_t* buffer, int capacity) {
    return copy_name(user_locale(), buffer, capacity);
}

int GetSystemDefaultLocaleName(wchar_t* buffer, int capacity) {
    return copy_name(system_locale(), buffer, capacity);
}

// The flags are ignored. For a null name, an unset or unlisted user locale returns 0 without
// setting the last error; an unknown non-empty name also sets ERROR_INVALID_PARAMETER.
LCID LocaleNameToLCID(const wchar_t* name, DWORD /*flags*/) {
    if (name == nullptr) {
        const auto user = user_locale();
        const LocaleEntry* e = user ? find_name(*user) : nullptr;
        return e ? e->lcid : 0;
    }
    if (*name == L'\0')
        return kLocaleInvariant;
    const LocaleEntry* e = find_name(name);
    if (e == nullptr)
        SetLastError(ERROR_INVALID_PARAMETER);
    return e ? e->lcid : 0;
}

int LCIDToLocaleName(LCID lcid, wchar_t* buffer, int capacity, DWORD /*flags*/) {
    std::wstring name;
    // A configured locale is returned even when it is not in kLocales, e.g. LANG=eo gives "eo". A
    // locale that is not configured leaves the name empty, which fails below.
    if (lcid == kLocaleUserDefault || lcid == kLocaleSystemDefault) {
        const auto n = lcid == kLocaleUserDefault ? user_locale() : system_locale();
        name = n ? *n : L"";
    } else {
        name = name_of(lcid);
    }
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int needed = static_cast<int>(name.size()) + 1;
    // A size query needs both a null buffer and zero capacity; "en-US" answers 6. A null buffer
    // with nonzero capacity fails with ERROR_INVALID_PARAMETER.
    if (buffer == nullptr && capacity == 0)
        return needed; // size query
    if (buffer == nullptr || capacity < needed) {
        SetLastError(buffer == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    name.copy(buffer, name.size());
    buffer[name.size()] = L'\0';
    return needed;
}

BOOL SetThreadPreferredUILanguages(DWORD flags, const wchar_t* languages, ULONG* count) {
    const bool by_id = (flags & kMuiLanguageId) != 0;
    // Only the name and id bits are allowed, and never both at once.
    if ((flags & ~(MUI_LANGUAGE_NAME | kMuiLanguageId)) != 0 || (by_id && (flags & MUI_LANGUAGE_NAME))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::vector<std::wstring> list;
    // Walks a multi-string: each entry ends at its zero, and an empty entry ends the list. A null
    // pointer gives an empty list, which clears the thread's preferences.
    for (const wchar_t* p = languages; p && *p; p += std::wcslen(p) + 1) {
        std::wstring name = p;
        if (by_id) {
            // Hex LANGIDs such as "0419".
            wchar_t* end = nullptr;
            // Only a fully consumed hex entry of at most 8 characters is looked up: "0419" becomes
            // 0x419, which the table names "ru-RU". Bad hex or an unlisted id leaves the name
            // empty, and the check below rejects it.
            const unsigned long id = std::wcstoul(p, &end, 16);
            name = (end && *end == L'\0' && name.size() <= 8) ? name_of(static_cast<LCID>(id)) : L"";
        }
        // One bad entry fails the whole call, and the thread's previous list survives, because it
        // is assigned only after the loop.
        if (!usable_name(name)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        list.push_back(std::move(name));
    }
    t_ui_languages = std::move(list);
    if (count)
        *count = static_cast<ULONG>(t_ui_languages.size());
    return true;
}

BOOL GetThreadPreferredUILanguages(DWORD flags, ULONG* count, wchar_t* buffer, ULONG* size) {
    const bool by_id = (flags & kMuiLanguageId) != 0;
    // count and size are both required even for a size query; MUI_THREAD_LANGUAGES is accepted
    // here as well.
    if (count == nullptr || size == nullptr ||
        (flags & ~(MUI_LANGUAGE_NAME | kMuiLanguageId | MUI_THREAD_LANGUAGES)) != 0 ||
        (by_id && (flags & MUI_LANGUAGE_NAME))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Works on a copy, so appending the defaults never changes the thread's stored list.
    std::vector<std::wstring> list = t_ui_languages;
    if (!(flags & MUI_THREAD_LANGUAGES)) {
        // Without the thread-only flag the user's and the system's languages follow.
        for (const auto& extra : {user_locale(), system_locale()}) {
            if (!extra)
                continue;
            bool seen = false;
            // The case-insensitive check keeps out a repeat of a thread entry; a system locale
            // equal to the user locale is not added twice either.
            for (const auto& l : list)
                seen = seen || same_ci(l, *extra);
            if (!seen)
                list.push_back(*extra);
        }
    }
    std::wstring multi;
    ULONG n = 0;
    for (const auto& l : list) {
        std::wstring item = l;
        if (by_id) {
            const LocaleEntry* e = find_name(l);
            // With ids, names missing from kLocales are skipped and not counted.
            if (e == nullptr)
                continue;
            wchar_t hex[8];
            // Prints the low 16 bits as four uppercase hex digits: 0x0419 gives "0419".
            std::swprintf(hex, 8, L"%04X", static_cast<unsigned>(e->lcid & 0xFFFF));
            item = hex;
        }
        multi += item;
        multi += L'\0';
        ++n;
    }
    // An empty list still yields two zeros (size 2); {"en-US"} gives 5 + 1 + 1 = 7 characters.
    if (multi.empty())
        multi += L'\0';
    multi += L'\0';
    // count and size are in characters and are written even when the buffer turns out too small.
    const auto needed = static_cast<ULONG>(multi.size());
    *count = n;
    if (buffer == nullptr) {
        *size = needed;
        return true;
    }
    if (*size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    multi.copy(buffer, multi.size());
    *size = needed;
    return true;
}

namespace platform {
std::vector<std::wstring> thread_ui_languages() {
    return t_ui_languages;
}
} // namespace platform
