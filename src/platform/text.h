// Conversions at the OS boundary: wide text inside the program, UTF-8 outside.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// Invalid sequences become U+FFFD; never throws on bad input.
std::wstring from_utf8(std::string_view text);
std::string to_utf8(std::wstring_view text);

// UTF-16 code units (FAT long names, the El Torito volume id) from and to wide text.
std::u16string to_utf16(std::wstring_view text);
std::wstring from_utf16(std::u16string_view text);

// One byte per character in Windows code page 1251; a character the code page lacks becomes
// exactly one default character ('?').
std::string to_cp1251(std::wstring_view text);

} // namespace platform
