// The text format of the language resource files (strings.txt, dialog<N>.txt):
//
//   # comment
//   130=Rescue media
//   caption=Corvane rescue media
//
// UTF-8, one entry per line, an optional byte-order mark. The key is a decimal number (at most
// 65535) or a lower-case word; the text runs from after the first "=" to the end of the line,
// with "\n", "\t" and "\\" standing for a line break, a tab and a backslash. Blank lines,
// comments and malformed lines are skipped; a later entry with the same key replaces an earlier.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace i18n {

struct ResourceTexts {
    std::map<unsigned, std::wstring> numbered;
    std::map<std::string, std::wstring> named;
};

ResourceTexts ParseResourceTexts(std::string_view content);

} // namespace i18n
