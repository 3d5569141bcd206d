/*
 * Builds the product's preferred UI language list and caches it with the product locale in one
 * per-process record. BuildProductLanguageList reads both locales into 16-character arrays and
 * writes product, "en-US" and system as a zero-separated list. GetProductLanguage calls it once,
 * inside a function-local static, with the record's 32-character array.
 */
#include "wizard/product_language.h"

#include "base/product_locale.h"

#include <cwchar>

DWORD BuildProductLanguageList(wchar_t* buffer, std::size_t* size) {
    wchar_t system[16] = {};
    if (GetSystemDefaultLocaleName(system, 16) == 0) {
        const DWORD error = GetLastError();
        // Linux machines often have no system locale configured; Windows always has one, and
        // without one the whole list (and the product's language with it) would be lost.
        if (error != ERROR_FILE_NOT_FOUND) {
            return error;
        }
        std::wcscpy(system, L"en-US");
    }

    wchar_t product[16] = {};
    DWORD productSize = 16;
    const DWORD productResult = CvBase::GetProductLocale(product, &productSize);
    if (productResult != ERROR_SUCCESS) {
        return productResult;
    }

    constexpr wchar_t english[] = L"en-US";
    const std::size_t productLength = wcsnlen(product, 16);
    const std::size_t systemLength = wcsnlen(system, 16);
    // A length of 16 means there is no terminating zero inside the array, so the name cannot be
    // copied as a string.
    if (productLength == 16 || systemLength == 16) {
        return ERROR_INVALID_DATA;
    }
    // Each name plus its zero, six for "en-US" and its zero, and one final zero: "ru-RU" with
    // "de-DE" needs 6 + 6 + 6 + 1 = 19.
    const std::size_t needed = (systemLength + 1) + (productLength + 1) + 6 + 1;

    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    if (buffer != nullptr && *size >= needed) {
        wchar_t* out = buffer;
        for (const wchar_t* name :
             {static_cast<const wchar_t*>(product), english, static_cast<const wchar_t*>(system)}) {
            const std::size_t length = std::wcslen(name);
            std::wmemcpy(out, name, length + 1);
            out += length + 1;
        }
        *out = L'\0';
        result = ERROR_SUCCESS;
    }
    *size = needed;
    return result;
}

const CProductLanguage& GetProductLanguage() {
    static const CProductLanguage record = [] {
        CProductLanguage built{};
        DWORD localeSize = 16;
        CvBase::GetProductLocale(built.productLocale, &localeSize);
        built.listLength = 32;
        // When the capacity is too small nothing is written, so the zero-initialised list stays
        // empty.
        BuildProductLanguageList(built.languageList, &built.listLength);
        return built;
    }();
    return record;
}
