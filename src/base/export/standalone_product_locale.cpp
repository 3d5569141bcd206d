// Kept out of corvane_base on purpose: nothing calls this function by name, so as a member of
// the static library it would never be linked. Executables add this object directly and
// export the symbol (corvane_export_product_locale) so that GetProductLocale finds it.
#include "base/product_locale.h"
#include "platform/last_error.h"
#include "platform/locale.h"

#include <algorithm>
#include <climits>

extern "C" DWORD StandaloneProductLocale(wchar_t* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    const int capacity = static_cast<int>(std::min<DWORD>(*size, INT_MAX));
    for (auto locale_name : {GetUserDefaultLocaleName, GetSystemDefaultLocaleName}) {
        const int written = locale_name(buffer, capacity);
        if (written > 0) {
            *size = static_cast<DWORD>(written);
            return ERROR_SUCCESS;
        }
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
    }
    constexpr wchar_t kDefault[] = L"en-US";
    constexpr DWORD kDefaultChars = sizeof(kDefault) / sizeof(kDefault[0]);
    if (*size < kDefaultChars) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    for (DWORD i = 0; i < kDefaultChars; ++i) {
        buffer[i] = kDefault[i];
    }
    return ERROR_SUCCESS;
}
