/*
 * Writes wide text to C streams as UTF-8, flushing after each write so output is not held back in
 * a buffer.
 */
#include "cli/console.h"

#include "platform/text.h"

#include <unistd.h>

namespace cli {

void Print(std::FILE* stream, const std::wstring& text) {
    const std::string bytes = platform::to_utf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

void PrintLine(std::FILE* stream, const std::wstring& text) {
    Print(stream, text + L"\n");
}

bool IsTerminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) == 1;
}

} // namespace cli
