// The "label" (or any other) token of an autorun.inf file at the root of a mounted volume.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace usb {

// The value a line gives the token: after optional blanks/tabs, an optional '<' and blanks, the
// token (any case), blanks, '=' or '>', blanks; the value may be quoted and, after '>', ends at the
// next '<'. Trailing CR/LF are dropped. nullopt when the line does not carry the token or the
// value is empty.
std::optional<std::wstring> AutorunTokenOfLine(std::wstring_view line, std::wstring_view token);

// The first value of `token` in the contents of an autorun.inf file (UTF-16 with BOM, or UTF-8
// with or without BOM), as UTF-8.
std::optional<std::string> AutorunTokenOfFile(const std::string& bytes, std::wstring_view token);

// The first value of `token` in the file `path` (UTF-16 with BOM, or UTF-8 with or without BOM),
// as UTF-8. The file must be a regular file reached without following a final symlink; only its
// first 64 KiB are read. Lines longer than 1023 characters are read in pieces of that length.
std::optional<std::string> ReadAutorunToken(const std::string& path, std::wstring_view token);

// The autorun.inf at the root of `folder`, whatever the case of its name; empty if none.
std::string FindAutorunFile(const std::string& folder);

} // namespace usb
