// CImapiError: the error object of a failed optical recording call.
//
// Made like any CCvError with the call's HRESULT as code; when the HRESULT belongs to the
// image mastering facility (0xAA), the description is the recording service's own text from
// the "imapi2.dll" catalog instead.
#pragma once
#include "base/cv_error.h"

#include <optional>
#include <string>

class CImapiError : public CvBase::CCvError {
public:
    CImapiError(DWORD hr, const wchar_t* file, const wchar_t* function, int line);
    CImapiError(const CImapiError&) = default;
    CImapiError& operator=(const CImapiError&) = default;
    ~CImapiError() override = default;

    // The catalog text of `hr`, Russian first, else in the default language; cut at its last
    // carriage return, and with every '%' and the character after it shown as "..", since
    // the text is used without its inserts. Nothing when the catalog has no text for it.
    static std::optional<std::wstring> ImapiDescription(DWORD hr);
};

// Raises CImapiError with the result of `call` under `function` (a wide literal) when it failed.
#define IMAPI_CHECK(call, function)                                                                          \
    do {                                                                                                     \
        const DWORD imapiResult_ = (call);                                                                   \
        if (FAILED(imapiResult_)) {                                                                          \
            throw CImapiError(imapiResult_, CV_WFILE, (function), __LINE__);                                 \
        }                                                                                                    \
    } while (false)
