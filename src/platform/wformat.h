// printf with the rules of the Windows runtime library, used for every trace line and message.
//
// In a wide format, %s and %c take wide arguments (const wchar_t*, wchar_t promoted to
// wint_t) and %S/%C narrow ones; in a narrow format it is the other way round. %hs/%ls and
// %hc/%lc force narrow/wide in both. %p prints the pointer as 16 upper-case hex digits.
// Also: flags - + space # 0, width and precision (numbers or *), length modifiers
// h hh l ll z j t L I64, conversions d i u o x X c s p e E f F g G a A n(ignored) and %%.
// A null string argument prints "(null)". Unknown conversions are copied as they stand.
#pragma once
#include <cstdarg>
#include <string>

namespace platform {

std::wstring wformat(const wchar_t* format, ...);
std::wstring vwformat(const wchar_t* format, va_list args);
std::string nformat(const char* format, ...);
std::string vnformat(const char* format, va_list args);

} // namespace platform
