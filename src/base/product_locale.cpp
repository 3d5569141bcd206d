/*
 * Finds the product locale name. It first reads the machine-wide registry value. Only when the key
 * or the value is absent does it ask StandaloneProductLocale, which the running program exports
 * and which is looked up by symbol name at run time. ReadProductLocale accepts nothing but a
 * string of exactly five characters plus its terminator.
 */
#include "base/product_locale.h"

#include <dlfcn.h>

namespace CvBase {
namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Kestrelworks\\Corvane";
constexpr wchar_t kLocaleValue[] = L"ProductLocale";
// KEY_READ | KEY_WOW64_64KEY.
constexpr DWORD kProductKeyAccess = 0x20119;
// A locale name of the form ll-CC and its terminating zero.
constexpr DWORD kLocaleChars = 6;

using StandaloneFn = DWORD (*)(wchar_t*, DWORD*);

} // namespace

DWORD ReadProductLocale(HKEY hive, wchar_t* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(hive, kProductKey, 0, kProductKeyAccess, &key);
    if (result != 0) {
        return static_cast<DWORD>(result);
    }
    // 16 characters bound what the query can return; a longer value makes the query itself fail.
    wchar_t local[16] = {};
    DWORD type = REG_NONE;
    DWORD bytes = sizeof(local);
    result = RegQueryValueExW(key, kLocaleValue, nullptr, &type, reinterpret_cast<BYTE*>(local), &bytes);
    RegCloseKey(key);
    if (result != 0) {
        return static_cast<DWORD>(result);
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return ERROR_INVALID_DATA;
    }
    // Exactly 12 bytes: five characters and a terminator. "en-US" passes, "en" does not.
    if (bytes != kLocaleChars * sizeof(wchar_t)) {
        return ERROR_INVALID_DATA;
    }
    if (*size < kLocaleChars) {
        *size = kLocaleChars;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    *size = kLocaleChars;
    // The terminator is written here rather than copied, so the result ends in zero whatever the
    // stored sixth character was.
    for (DWORD i = 0; i + 1 < kLocaleChars; ++i) {
        buffer[i] = local[i];
    }
    buffer[kLocaleChars - 1] = L'\0';
    return ERROR_SUCCESS;
}

DWORD GetProductLocale(wchar_t* buffer, DWORD* size) {
    if (buffer == nullptr || size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD result = ReadProductLocale(HKEY_LOCAL_MACHINE, buffer, size);
    // Any other failure, such as a malformed value or a buffer that is too small, is final, and
    // the program's own function is not asked.
    if (result != ERROR_FILE_NOT_FOUND && result != ERROR_PATH_NOT_FOUND) {
        return result;
    }
    // Looked up at run time: a program that does not export it keeps the registry's answer.
    auto fallback = reinterpret_cast<StandaloneFn>(dlsym(RTLD_DEFAULT, "StandaloneProductLocale"));
    if (fallback == nullptr) {
        return result;
    }
    return fallback(buffer, size);
}

} // namespace CvBase
