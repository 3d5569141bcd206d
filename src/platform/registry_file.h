// The parsed contents of a registry file in the .reg export format (see registry.h). Kept apart
// from the Reg* calls so the parser can be tested and fuzzed on text alone.
#pragma once
#include "platform/win32.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::reg {

struct Value {
    DWORD type = 0;
    // REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ hold wchar_t units (native byte order), other types
    // the bytes as written.
    std::vector<BYTE> data;
};

struct Key {
    std::map<std::wstring, Value> values; // by folded name; "" is the default value
};

struct Hive {
    // By folded full path: "HKEY_LOCAL_MACHINE\SOFTWARE\..." (short root names are expanded).
    // Every ancestor of a listed key exists too; the six roots always exist.
    std::map<std::wstring, Key> keys;
};

// Keys and value names compare without regard to case; this is the one folding rule.
std::wstring fold(std::wstring_view text);

// The full name of a root ("HKLM" and "HKEY_LOCAL_MACHINE" both give "HKEY_LOCAL_MACHINE"), empty
// when `name` is no root.
std::wstring canonical_root(std::wstring_view name);

// Text in UTF-8 (with or without a BOM) or UTF-16LE with its BOM. Never fails: a line that cannot
// be understood is skipped, values under a malformed key header are skipped.
Hive parse_registry_text(std::string_view bytes);

} // namespace platform::reg
