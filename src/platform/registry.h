// The registry, read-only, from a text file in the .reg export format:
//
//   Windows Registry Editor Version 5.00
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Kestrelworks\Corvane]
//   "ProductLocale"="ru-RU"
//   "EnableMask"=dword:0000000f
//   "Path"=hex(2):25,00,54,00,00,00          (REG_EXPAND_SZ, UTF-16LE bytes)
//   "Blob"=hex:01,02,03                       (REG_BINARY)
//
// The file is $CORVANE_REGISTRY, else /etc/corvane/registry.reg. It is read when a root key is
// opened, so a changed file or variable applies to keys opened afterwards. A missing or
// malformed file reads as a registry without keys; a malformed line is skipped.
//
// The calls keep the Windows shapes and result codes (0 ok, 2 missing key or value, 5 a write
// attempt, 6 a bad key handle, 87 bad arguments, 234 data larger than the caller's buffer).
// String data is handed out as wchar_t units including the terminating NUL; byte counts are
// counts of those units times sizeof(wchar_t).
#pragma once
#include "platform/win32.h"

struct RegistryKeyObject;
using HKEY = RegistryKeyObject*;

// Predefined roots (opaque markers, never dereferenced).
HKEY registry_root(int index); // 1 HKCR, 2 HKCU, 3 HKLM, 4 HKU, 5 HKCC, 6 HKDD; others null
#define HKEY_CLASSES_ROOT (registry_root(1))
#define HKEY_CURRENT_USER (registry_root(2))
#define HKEY_LOCAL_MACHINE (registry_root(3))
#define HKEY_USERS (registry_root(4))
#define HKEY_CURRENT_CONFIG (registry_root(5))
#define HKEY_DYN_DATA (registry_root(6))

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD KEY_QUERY_VALUE = 0x0001;
inline constexpr DWORD KEY_READ = 0x20019;
inline constexpr DWORD KEY_WOW64_64KEY = 0x0100;

LONG RegOpenKeyExW(HKEY parent, const wchar_t* subkey, DWORD options, DWORD access, HKEY* result);
// Read-only store: always 5 (access denied) after checking its arguments.
LONG RegCreateKeyExW(HKEY parent, const wchar_t* subkey, DWORD reserved, wchar_t* cls, DWORD options,
                     DWORD access, const void* security, HKEY* result, DWORD* disposition);
// data may be null to ask for type and size only. With a buffer too small: 234 and the needed
// size in *size.
LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegCloseKey(HKEY key);
