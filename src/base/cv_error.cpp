/*
 * Builds CCvError dictionaries and the texts that go into them. Each constructor passes its code,
 * source position and inserts to FillError, which stores them and asks FormatErrorMessage for the
 * description. FormatErrorMessage picks a message module by code range and formats in
 * MessageLanguage. If that fails it tries the default language, and after that it falls back to
 * the bare code. It then strips the line end and any unfilled placeholders. The getters read the
 * map afterwards: DebugInfo is built once and cached, while Dump is rebuilt on every call.
 */
#include "base/cv_error.h"

#include "base/product_locale.h"
#include "platform/last_error.h"
#include "platform/locale.h"
#include "platform/message_catalog.h"
#include "platform/wformat.h"

#include <cwchar>
#include <vector>

namespace CvBase {
namespace {

constexpr wchar_t kCode[] = L"Code";
constexpr wchar_t kFile[] = L"File";
constexpr wchar_t kLine[] = L"Line";
constexpr wchar_t kFunction[] = L"Function";
constexpr wchar_t kDescription[] = L"Description";
constexpr wchar_t kDebugInfo[] = L"DebugInfo";
constexpr wchar_t kDump[] = L"Dump";

// FormatMessageW reads %1..%10 from the array; unused entries must still be valid strings.
constexpr unsigned kInsertSlots = 10;

// Used both when the product locale cannot be read and when its name maps to no LCID.
constexpr LCID kDefaultMessageLanguage = 1049;

// Frees what FormatMessageW allocated, and the module, on every path.
class MessageResources {
public:
    ~MessageResources() {
        if (text != nullptr) {
            LocalFree(text);
        }
        if (module != nullptr) {
            FreeLibrary(module);
        }
    }
    // Loaded as a data file only, and only when SelectMessageModule names a module; while it stays
    // null the system message table is used.
    HMODULE module = nullptr;
    wchar_t* text = nullptr;
};

} // namespace

std::wstring FormatErrorCode(DWORD code) {
    // Hex and decimal of the same value: 5 gives "0x00000005 (5)".
    return platform::wformat(L"0x%08X (%u)", code, code);
}

const wchar_t* SelectMessageModule(DWORD code) {
    // Checked in this order and the first match wins; a code matching none, for example 5, yields
    // null and is looked up in the system table.
    if ((code & 0x06000000u) == 0x06000000u) {
        return L"CvError.dll";
    }
    if ((code & 0xFFFFF000u) == 0x80005000u || (code & 0xFFFFF000u) == 0x00005000u) {
        return L"ActiveDS.dll";
    }
    if ((code & 0xFFFF0000u) == 0xC0020000u) {
        return L"NtDll.dll";
    }
    if ((code >= 0x80041001u && code <= 0x80041099u) || (code >= 0x80042001u && code <= 0x80042003u) ||
        (code >= 0x80044001u && code <= 0x80044031u)) {
        return L"wbem\\wmiutils.dll";
    }
    return nullptr;
}

void RemovePlaceholderResidue(std::wstring& text) {
    // Digits and further '%' continue the run, so "%%" and "%12" go with it, while a '%' followed
    // by a letter loses only itself and a space before it.
    auto is_residue = [](wchar_t c) { return c == L'%' || (c >= L'0' && c <= L'9'); };
    std::size_t pos = 0;
    while ((pos = text.find(L'%', pos)) != std::wstring::npos) {
        std::size_t start = pos;
        if (pos > 0 && text[pos - 1] == L' ') {
            start = pos - 1;
        }
        std::size_t end = pos;
        while (end < text.size() && is_residue(text[end])) {
            ++end;
        }
        // Example: "text %1." finds '%' at 5, start becomes 4, end 7, and erase(4, 3) leaves
        // "text.". The search then resumes where the removed text began, so adjacent placeholders
        // such as " %1 %2" go one after the other.
        text.erase(start, end - start);
        pos = start;
    }
}

LCID MessageLanguage() {
    // The static is initialized once, and thread-safely by the language rules, so the product
    // locale is read only on the first call; 8 characters hold the six a product locale takes.
    static const LCID language = [] {
        wchar_t name[8] = {};
        DWORD size = 8;
        if (GetProductLocale(name, &size) != ERROR_SUCCESS) {
            return kDefaultMessageLanguage;
        }
        const LCID lcid = LocaleNameToLCID(name, 0);
        return lcid != 0 ? lcid : kDefaultMessageLanguage;
    }();
    return language;
}

std::wstring FormatErrorMessage(DWORD code, const wchar_t* const* inserts, unsigned count) {
    if (code == 0xFFFFFFFFu) {
        // The resolved last error is then the code used for the module choice, the lookup and the
        // fallback text.
        code = GetLastError();
    }
    MessageResources res;
    if (const wchar_t* module_name = SelectMessageModule(code)) {
        res.module = LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER;
    flags |= res.module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    std::vector<const wchar_t*> arguments;
    if (inserts != nullptr) {
        flags |= FORMAT_MESSAGE_ARGUMENT_ARRAY;
        for (unsigned i = 0; i < count; ++i) {
            arguments.push_back(inserts[i] != nullptr ? inserts[i] : L"");
        }
        // Pads to 10 entries with empty strings, so a message naming a %n beyond the given inserts
        // reads an empty text; null inserts were already replaced by empty ones.
        if (arguments.size() < kInsertSlots) {
            arguments.resize(kInsertSlots, L"");
        }
    } else {
        // Without an argument array the placeholders stay in the text, and
        // RemovePlaceholderResidue strips them afterwards.
        flags |= FORMAT_MESSAGE_IGNORE_INSERTS;
    }
    const void* args = inserts != nullptr ? arguments.data() : nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the allocated pointer.
    auto* out = reinterpret_cast<wchar_t*>(&res.text);
    DWORD length = FormatMessageW(flags, res.module, code, MessageLanguage(), out, 0, args);
    if (length == 0) {
        // Language 0 lets FormatMessageW choose its own fallback when the text has no entry in the
        // product's language.
        length = FormatMessageW(flags, res.module, code, 0, out, 0, args);
    }
    if (length == 0 || res.text == nullptr) {
        return FormatErrorCode(code);
    }
    std::wstring text(res.text, length);
    // Message texts end in a line break; cutting at the last CR drops it together with anything
    // after it.
    const std::size_t cr = text.rfind(L'\r');
    if (cr != std::wstring::npos) {
        text.resize(cr);
    }
    RemovePlaceholderResidue(text);
    return text;
}

static void FillError(std::map<std::wstring, std::wstring>& entries, DWORD code, const wchar_t* file,
                      int line, const wchar_t* function, const wchar_t* const* inserts, unsigned count) {
    // Code 0xFFFFFFFF describes the last error as the raiser left it.
    const DWORD last_error = GetLastError();
    // Stores the code as given, so an error raised with 0xFFFFFFFF keeps that value in Code while
    // its Description describes the actual last error.
    entries[kCode] = platform::wformat(L"0x%08X", code);
    if (file != nullptr) {
        entries[kFile] = file;
    }
    if (line != 0) {
        entries[kLine] = std::to_wstring(line);
    }
    if (function != nullptr) {
        entries[kFunction] = function;
    }
    // The map insertions and wformat above may overwrite the last error; restoring it here lets
    // FormatErrorMessage read the raiser's value.
    SetLastError(last_error);
    std::wstring description = FormatErrorMessage(code, inserts, count);
    entries[kDescription] = std::move(description);
}

CCvError::CCvError(DWORD code, const wchar_t* file, int line, const wchar_t* function) {
    FillError(entries_, code, file, line, function, nullptr, 0);
}

CCvError::CCvError(DWORD code, const wchar_t* file, int line, const wchar_t* function, const wchar_t* insert1,
                   const wchar_t* insert2) {
    const wchar_t* inserts[] = {insert1, insert2};
    FillError(entries_, code, file, line, function, inserts, 2);
}

CCvError::CCvError(DWORD code, const wchar_t* file, int line, const wchar_t* function, const wchar_t* insert1,
                   const wchar_t* insert2, const wchar_t* insert3, const wchar_t* insert4) {
    const wchar_t* inserts[] = {insert1, insert2, insert3, insert4};
    FillError(entries_, code, file, line, function, inserts, 4);
}

DWORD CCvError::GetCode() {
    // Parses the hex digits after "0x" in the stored Code; if there is no Code, operator[] inserts
    // an empty one and 0 is returned.
    const std::wstring& text = entries_[kCode];
    if (text.size() < 3) {
        return 0;
    }
    return static_cast<DWORD>(std::wcstoul(text.c_str() + 2, nullptr, 16));
}

const wchar_t* CCvError::GetDescription() {
    return entries_[kDescription].c_str();
}

const wchar_t* CCvError::GetDebugInfo() {
    // Built only once, so later changes to File, Line or Function through Entry do not show up in
    // a cached DebugInfo.
    auto found = entries_.find(kDebugInfo);
    if (found != entries_.end()) {
        return found->second.c_str();
    }
    // key NUL value NUL ...; the string's own terminator closes the list.
    std::wstring list;
    // Only entries that are present are listed, in the order File, Line, Function; with none of
    // them the result is an empty string.
    for (const wchar_t* key : {kFile, kLine, kFunction}) {
        auto entry = entries_.find(key);
        if (entry != entries_.end()) {
            list += key;
            list += L'\0';
            list += entry->second;
            list += L'\0';
        }
    }
    std::wstring& stored = entries_[kDebugInfo];
    stored = std::move(list);
    return stored.c_str();
}

const wchar_t* CCvError::GetDump() {
    // The previous dump is removed so it is not copied into the new one; every other entry goes in
    // as a "key: value" line, in the map's key order rather than the order of insertion.
    entries_.erase(kDump);
    std::wstring dump;
    for (const auto& [key, value] : entries_) {
        dump += key;
        dump += L": ";
        dump += value;
        dump += L"\r\n";
    }
    std::wstring& stored = entries_[kDump];
    stored = std::move(dump);
    return stored.c_str();
}

const wchar_t* CCvError::GetReport() {
    // Returns the same text and the same stored buffer as GetDump, so the dump is rebuilt on this
    // call too.
    return GetDump();
}

void RaiseError(DWORD code, const wchar_t* file, int line, const wchar_t* function) {
    // Throws a new CCvError built from the arguments and never returns; the other overloads do the
    // same with their inserts.
    throw CCvError(code, file, line, function);
}

void RaiseError(DWORD code, const wchar_t* file, int line, const wchar_t* function, const wchar_t* insert1,
                const wchar_t* insert2) {
    throw CCvError(code, file, line, function, insert1, insert2);
}

void RaiseError(DWORD code, const wchar_t* file, int line, const wchar_t* function, const wchar_t* insert1,
                const wchar_t* insert2, const wchar_t* insert3, const wchar_t* insert4) {
    throw CCvError(code, file, line, function, insert1, insert2, insert3, insert4);
}

} // namespace CvBase
