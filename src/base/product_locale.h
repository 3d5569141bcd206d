// The product locale: the locale name ("ru-RU") the installed product runs in. It selects the
// language of error descriptions and of the user interface.
//
// Read from the registry value "ProductLocale" under HKLM "SOFTWARE\Kestrelworks\Corvane"; when
// the key or the value is missing, the program's exported StandaloneProductLocale decides.
#pragma once
#include "platform/registry.h"
#include "platform/win32.h"

namespace CvBase {

// Reads "ProductLocale" from `hive`. `size` holds the buffer's capacity in characters and
// receives 6 (five characters and the terminating zero). Results: 0; the open's or the query's
// error (2 missing, 234 longer than 15 characters); 13 when the value is not a string of
// exactly five characters; 122 when the buffer holds fewer than 6 characters; 87 for a null
// buffer or size.
DWORD ReadProductLocale(HKEY hive, wchar_t* buffer, DWORD* size);

// ReadProductLocale of HKEY_LOCAL_MACHINE; when that finds no key or value (2 or 3), the result
// of the function "StandaloneProductLocale" that the running program exports, if it exports
// one. 87 for a null buffer.
DWORD GetProductLocale(wchar_t* buffer, DWORD* size);

} // namespace CvBase

// The program's own idea of the product locale: the user's locale name, else the system's,
// else "en-US". `size` holds the capacity in characters; on success it receives the characters
// written including the zero (unchanged for the "en-US" default). Results: 0, 87 for a null
// pointer, 122 when the buffer is too small.
//
// Every executable carries and exports it: link the target with corvane_export_product_locale()
// (CMake), which adds the object and exports the symbol so GetProductLocale finds it at run time.
extern "C" DWORD StandaloneProductLocale(wchar_t* buffer, DWORD* size);
