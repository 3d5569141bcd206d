// Text output of the command line: wide text goes out as UTF-8.
#pragma once
#include <cstdio>
#include <string>

namespace cli {

void Print(std::FILE* stream, const std::wstring& text);
void PrintLine(std::FILE* stream, const std::wstring& text);
// True when the stream is a terminal, where progress is one line that rewrites itself.
bool IsTerminal(std::FILE* stream);

} // namespace cli
