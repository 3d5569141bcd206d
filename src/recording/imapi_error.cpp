/*
 * Builds the error object for a failed recording call. For facility 0xAA codes it loads the
 * imapi2.dll message catalog as data, adds the code's text as the Description entry, and makes
 * inserts harmless.
 */
#include "recording/imapi_error.h"

#include "platform/message_catalog.h"
#include "recording/disc_results.h"

namespace {

constexpr DWORD kRussian = 0x0419;
constexpr DWORD kTextCapacity = 512;

} // namespace

CImapiError::CImapiError(DWORD hr, const wchar_t* file, const wchar_t* function, int line)
    : CCvError(hr, file, line, function) {
    // A code outside the facility stays a plain CCvError with no Description entry.
    if (!disc::IsImapiResult(hr)) {
        return;
    }
    if (auto text = ImapiDescription(hr)) {
        Entry(L"Description") = std::move(*text);
    }
}

std::optional<std::wstring> CImapiError::ImapiDescription(DWORD hr) {
    HMODULE module = LoadLibraryExW(L"imapi2.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) {
        return std::nullopt;
    }
    wchar_t buffer[kTextCapacity] = {};
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD length = FormatMessageW(flags, module, hr, kRussian, buffer, kTextCapacity, nullptr);
    if (length == 0) {
        // Language 0 lets FormatMessage choose its own default language when no Russian text
        // exists.
        length = FormatMessageW(flags, module, hr, 0, buffer, kTextCapacity, nullptr);
    }
    FreeLibrary(module);
    if (length == 0) {
        return std::nullopt;
    }
    std::wstring text(buffer, length);
    // Catalog texts end in a line break; cutting at the last '\r' drops it and anything after it.
    const auto cr = text.rfind(L'\r');
    if (cr != std::wstring::npos) {
        text.resize(cr);
    }
    // Inserts are not filled in here; a marker such as "%1" would otherwise read as text.
    std::wstring shown;
    shown.reserve(text.size());
    // "Disc %1 failed" becomes "Disc .. failed". A '%' in last place just ends the loop.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'%') {
            shown += L"..";
            ++i;
        } else {
            shown += text[i];
        }
    }
    return shown;
}
