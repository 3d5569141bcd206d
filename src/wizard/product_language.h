// The product language: the user interface speaks the language of the installed product, not
// necessarily the user's.
//
// The product locale (base/product_locale.h) heads a list of preferred UI languages, followed
// by "en-US" and the system locale; the main thread takes that list as its preferred UI
// languages for the whole run, and the resource lookup (language_resources.h) follows it.
#pragma once
#include "platform/last_error.h"
#include "platform/locale.h"
#include "platform/win32.h"

#include <cstddef>

// Writes the product language list (MUI_LANGUAGE_NAME: names each ended by a zero, one more
// zero at the end): product locale, "en-US", system locale; no entry is dropped as a repeat.
// `size` holds the capacity in characters and receives the length needed including all zeros.
// Results: 0; 122 when the capacity is too small (nothing written); the error of the product
// locale or of the system locale lookup. A system without a configured system locale has
// "en-US" in its place.
DWORD BuildProductLanguageList(wchar_t* buffer, std::size_t* size);

// The language record, built once per process on first use.
struct CProductLanguage {
    wchar_t productLocale[16];
    wchar_t languageList[32]; // empty when the list could not be built
    std::size_t listLength;   // characters of the list including all zeros
};
const CProductLanguage& GetProductLanguage();

// Failure policy of the language managers: the program runs on in the default language.
struct TLMErrorHandler {
    static void OnError(DWORD /*code*/) {}
};

namespace i18n {
namespace details {

// Sets the calling thread's preferred UI languages for the object's lifetime; the destructor
// puts back what the thread had before (nothing, when saving that failed). Must be destroyed
// on the thread that made it.
template <class ErrorHandler> class CThreadLanguageManager {
public:
    explicit CThreadLanguageManager(const wchar_t* languages) {
        ULONG count = 0;
        ULONG size = static_cast<ULONG>(sizeof(savedLanguages) / sizeof(savedLanguages[0]));
        if (GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, &count, savedLanguages,
                                          &size)) {
            savedSize = size;
        } else {
            ErrorHandler::OnError(GetLastError());
            // Unknown before: restore an empty list, which gives the process defaults back.
            savedLanguages[0] = savedLanguages[1] = L'\0';
            savedSize = 2;
        }
        if (!SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, languages, &count)) {
            ErrorHandler::OnError(GetLastError());
        }
    }
    virtual ~CThreadLanguageManager() {
        if (savedSize != 0) {
            savedSize = 0;
            ULONG count = 0;
            if (!SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, savedLanguages, &count)) {
                ErrorHandler::OnError(GetLastError());
            }
        }
    }
    CThreadLanguageManager(const CThreadLanguageManager&) = delete;
    CThreadLanguageManager& operator=(const CThreadLanguageManager&) = delete;

private:
    wchar_t savedLanguages[64] = {};
    ULONG savedSize = 0;
};

} // namespace details

// Applies the record's language list to the constructing thread.
template <class ErrorHandler>
class CPrefferedProductLanguages : public details::CThreadLanguageManager<ErrorHandler> {
public:
    explicit CPrefferedProductLanguages(const CProductLanguage& record)
        : details::CThreadLanguageManager<ErrorHandler>(record.languageList) {}
};

} // namespace i18n
