// Failures of the COM support layer and of the ATL-style helpers, turned into CCvError.
#pragma once
#include "platform/win32.h"

#include <string>

namespace CvBase {

// The error-information object that can accompany a failed HRESULT: what went wrong and who
// reported it. Reference counted; whoever receives one releases it.
class IErrorInfo {
public:
    // false when the object has no such text.
    virtual bool GetDescription(std::wstring& description) = 0;
    virtual bool GetSource(std::wstring& source) = 0;
    virtual void Release() = 0;

protected:
    ~IErrorInfo() = default;
};

class CComErrorTranslator {
public:
    // Raises 0xE6060002 (inserts: FormatErrorCode(hr), the text of hr, the description, the
    // source) when `info` is given, else 0xE6060001 (the first two inserts), function name
    // "CvBase::CComErrorTranslator::Translator". Takes over `info` and releases it.
    [[noreturn]] static void Translator(HRESULT hr, IErrorInfo* info);

    // The text the COM support layer gives an HRESULT: the system message in the user's
    // language without its CR LF; else "IDispatch error #<n>" for 0x80040200 + n (n > 0,
    // up to 0x8004FFFF); else "Unknown error 0x<hex>".
    static std::wstring ErrorMessage(HRESULT hr);
};

} // namespace CvBase

// Raises `hr` under the function name "CvAtlThrow".
[[noreturn]] void CvAtlThrow(HRESULT hr);
