// The pieces behind FormatMessageW, kept apart so they can be tested and fuzzed on text alone:
// the catalog file parser and the expansion of inserts and escapes.
//
// Catalog file (lang/<locale>/<module>.msg, UTF-8, an optional BOM, LF or CR LF line ends):
//
//   # A comment: '#' first on a line between messages. Blank lines there are ignored too.
//   0x00000002 ERROR_FILE_NOT_FOUND
//   The file was not found.
//   .
//
// A message starts with its code in hexadecimal (the "0x" is optional; anything after the code
// and a space is a note for the reader), then its text lines, and ends with a line holding a
// single ".". A text line that starts with ".." stands for one starting with ".". The text is
// kept with CR LF between lines and after the last one, as message tables keep it; inserts
// (%1..%99, %1!fmt!) and escapes (%n, %0, %%, %., %!, %space, %r, %t, %b) stay in it and are
// processed when the message is formatted. A code line that cannot be read is skipped; a
// message still open at the end of the file is dropped; a later message with the same code
// replaces an earlier one.
#pragma once
#include "platform/win32.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::msg {

std::map<DWORD, std::wstring> parse_catalog(std::string_view bytes);

// Longest text FormatMessageW produces (in characters, without the zero).
inline constexpr std::size_t kMaxMessageLength = 65535;

// The value of insert `index` (1-based) as a pointer-sized slot; a string insert is a
// `const wchar_t*`, a numeric one (%1!d!) the number.
using InsertSlot = std::function<std::uintptr_t(unsigned index)>;

// Expands `text`: inserts from `slots`, escapes, and with `max_width` (the low byte of the
// flags) non-zero, regular line breaks become spaces and lines are wrapped at that width
// (0xFF: not wrapped). With `ignore_inserts` the text is copied as it stands. Fails (nullopt,
// `error` set) on an insert format it cannot use (87) or a result longer than
// kMaxMessageLength (122). `highest_slot`, if given, receives the highest slot index used.
std::optional<std::wstring> expand(std::wstring_view text, bool ignore_inserts, unsigned max_width,
                                   const InsertSlot& slots, DWORD& error, unsigned* highest_slot = nullptr);

} // namespace platform::msg
