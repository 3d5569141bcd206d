// Locale names and the per-thread preferred UI languages.
//
// The user locale comes from LC_ALL, else LC_MESSAGES, else LANG ("ru_RU.UTF-8" -> "ru-RU");
// the system locale from LANG in /etc/default/locale or /etc/locale.conf. "C"/"POSIX" or
// nothing usable counts as not set. CORVANE_SYSTEM_LOCALE_FILE, when set, names the one file
// read for the system locale instead (tests use it).
#pragma once
#include "platform/win32.h"

#include <string>
#include <vector>

inline constexpr DWORD MUI_LANGUAGE_NAME = 0x8;
inline constexpr DWORD MUI_THREAD_LANGUAGES = 0x40;
inline constexpr int LOCALE_NAME_MAX_LENGTH = 85;

// Characters written including the terminating zero; 0 on failure with the last error set
// (122 when the buffer is too small, 2 when no locale is configured).
int GetUserDefaultLocaleName(wchar_t* buffer, int capacity);
int GetSystemDefaultLocaleName(wchar_t* buffer, int capacity);

// 0 for an unknown name. Covers the languages the program ships and the common others.
LCID LocaleNameToLCID(const wchar_t* name, DWORD flags);
// Characters written including the zero; 0 when the LCID is unknown or the buffer too small.
int LCIDToLocaleName(LCID lcid, wchar_t* buffer, int capacity, DWORD flags);

// Double-zero-terminated MUI_LANGUAGE_NAME lists, per thread. Setting an empty list (or null)
// clears the thread's own preferences. Get with a null buffer reports the size needed.
BOOL SetThreadPreferredUILanguages(DWORD flags, const wchar_t* languages, ULONG* count);
BOOL GetThreadPreferredUILanguages(DWORD flags, ULONG* count, wchar_t* buffer, ULONG* size);

namespace platform {
// The thread's preferred UI languages in order (empty: none set).
std::vector<std::wstring> thread_ui_languages();
} // namespace platform
