// Message modules and FormatMessageW.
//
// A message module ("CvError.dll", "imapi2.dll", ...) is a set of catalogs, one text file per
// language: lang/<locale-name>/<module>.msg in the installation folder. The system message
// table is the module named "system". Loading a module that has no catalog in any language
// fails like a missing DLL (the last error is 126), so callers fall back exactly as they would.
#pragma once
#include "platform/win32.h"

#include <string>

struct MessageModuleObject;
using HMODULE = MessageModuleObject*;

inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

HMODULE LoadLibraryExW(const wchar_t* name, void* reserved, DWORD flags);
BOOL FreeLibrary(HMODULE module);

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// language 0: the thread's preferred UI languages, then the user locale, then en-US, then
// any catalog that has the message. A specific language that the module lacks fails with 1815;
// a code without text fails with 317. Inserts %1..%99 (optionally %n!fmt!) come from
// `arguments` (an array of const wchar_t* with FORMAT_MESSAGE_ARGUMENT_ARRAY, else a va_list*).
// %0 ends the text without a line break, %n is CR LF, %% a percent sign. Returns the number of
// characters written (without the zero), 0 on failure with the last error set. With
// FORMAT_MESSAGE_ALLOCATE_BUFFER, `buffer` receives a pointer to free with LocalFree. An empty
// result returns 0 with the last error 0 and allocates nothing.
// `arguments` is `const wchar_t* const*` with FORMAT_MESSAGE_ARGUMENT_ARRAY, else `va_list*`
// (or null with FORMAT_MESSAGE_IGNORE_INSERTS).
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id, wchar_t* buffer,
                     DWORD size, const void* arguments);
void* LocalFree(void* memory);

namespace platform {
// The folder holding the per-language catalog folders: lang/ in the installation folder unless
// set otherwise (tests point it at folders of their own; an empty text restores the default).
// The system table is read once and again after each set_message_catalog_root.
std::string message_catalog_root();
void set_message_catalog_root(const std::string& folder);
} // namespace platform
