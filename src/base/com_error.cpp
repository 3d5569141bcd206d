/*
 * Turns failed HRESULTs into raised CCvError errors. ErrorMessage builds the text for a code: it
 * tries the system message table first and falls back to fixed forms. Translator raises one of two
 * error codes with that text. When an IErrorInfo object comes along, it adds that object's
 * description and source and releases the object on the way out. CvAtlThrow raises the HRESULT
 * itself as the error code.
 */
#include "base/com_error.h"

#include "base/cv_error.h"
#include "platform/last_error.h"
#include "platform/message_catalog.h"
#include "platform/wformat.h"

namespace CvBase {
namespace {

constexpr wchar_t kTranslator[] = L"CvBase::CComErrorTranslator::Translator";
constexpr DWORD kComFailure = 0xE6060001u;
constexpr DWORD kComFailureWithInfo = 0xE6060002u;

// Releases the error object whenever Translator's scope is left, including through either raise,
// so the reference is dropped on every path.
class ReleaseOnExit {
public:
    explicit ReleaseOnExit(IErrorInfo* info) : info_(info) {}
    ~ReleaseOnExit() {
        if (info_ != nullptr) {
            info_->Release();
        }
    }
    ReleaseOnExit(const ReleaseOnExit&) = delete;
    ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

private:
    IErrorInfo* info_;
};

// LANG_USER_DEFAULT, as the COM support layer asks for it.
constexpr DWORD kUserDefaultLanguage = 0x0400;

std::wstring SystemMessage(DWORD code) {
    const DWORD flags =
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t* text = nullptr;
    auto* out = reinterpret_cast<wchar_t*>(&text);
    DWORD length = FormatMessageW(flags, nullptr, code, kUserDefaultLanguage, out, 0, nullptr);
    // The system's own table speaks every user's language; ours may not, so a text in
    // another language is better than none.
    if (length == 0 && GetLastError() == ERROR_RESOURCE_LANG_NOT_FOUND) {
        // Language 0 lets the system choose a text by its own fallback order.
        length = FormatMessageW(flags, nullptr, code, 0, out, 0, nullptr);
    }
    std::wstring result;
    if (length != 0 && text != nullptr) {
        result.assign(text, length);
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    // Drops one trailing LF and a CR before it, so "denied.\r\n" ends at the period; a text that
    // is only a lone LF is kept as it is.
    if (result.size() > 1 && result.back() == L'\n') {
        result.pop_back();
        if (result.back() == L'\r') {
            result.pop_back();
        }
    }
    return result;
}

} // namespace

std::wstring CComErrorTranslator::ErrorMessage(HRESULT hr) {
    const DWORD code = static_cast<DWORD>(hr);
    std::wstring text = SystemMessage(code);
    if (!text.empty()) {
        return text;
    }
    // Only 0x80040201 to 0x8004FFFF qualify; for example, 0x80040205 gives "IDispatch error #5".
    if (code >= 0x80040200u && code <= 0x8004FFFFu && code != 0x80040200u) {
        return platform::wformat(L"IDispatch error #%d", static_cast<int>(code - 0x80040200u));
    }
    return platform::wformat(L"Unknown error 0x%0lX", static_cast<unsigned long>(code));
}

void CComErrorTranslator::Translator(HRESULT hr, IErrorInfo* info) {
    ReleaseOnExit release(info);
    // Both texts are built before the branch because either raise passes them as its first two
    // inserts.
    const std::wstring code_text = FormatErrorCode(static_cast<DWORD>(hr));
    const std::wstring message = ErrorMessage(hr);
    if (info == nullptr) {
        RaiseError(kComFailure, CV_WFILE, __LINE__, kTranslator, code_text.c_str(), message.c_str());
    }
    std::wstring description;
    std::wstring source;
    // On failure the insert is made empty, whatever the getter left in the string.
    if (!info->GetDescription(description)) {
        description.clear();
    }
    if (!info->GetSource(source)) {
        source.clear();
    }
    RaiseError(kComFailureWithInfo, CV_WFILE, __LINE__, kTranslator, code_text.c_str(), message.c_str(),
               description.c_str(), source.c_str());
}

} // namespace CvBase

void CvAtlThrow(HRESULT hr) {
    CvBase::RaiseError(static_cast<DWORD>(hr), CV_WFILE, __LINE__, L"CvAtlThrow");
}
