/*
 * Parses a catalog file into a map from message code to text. The file holds blocks: a code line,
 * text lines, then a line holding only ".". Blank lines and lines starting with '#' are skipped
 * between blocks. A header that is not a valid code leaves no block open, so the lines after it
 * are again read as headers. A leading ".." is unescaped to ".", text lines are joined with CR LF,
 * and each message ends with CR LF. A later duplicate code overwrites the earlier one, and a block
 * without its "." at end of file is dropped.
 */
#include "platform/message_text.h"

#include "platform/text.h"

#include <vector>

namespace platform::msg {
namespace {

std::string_view rtrim(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Accepts optional leading blanks, an optional 0x, then 1 to 8 hex digits followed by the end or a
// blank; anything after the blank is ignored. The loop reads up to a ninth digit only to reject
// "123456789".
std::optional<DWORD> code_line(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (line.size() >= 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X'))
        line.remove_prefix(2);
    std::size_t n = 0;
    DWORD code = 0;
    for (; n < line.size() && n <= 8; ++n) {
        const char c = line[n];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        code = (code << 4) | static_cast<DWORD>(d);
    }
    if (n == 0 || n > 8)
        return std::nullopt;
    if (n < line.size() && line[n] != ' ' && line[n] != '\t')
        return std::nullopt;
    return code;
}

} // namespace

std::map<DWORD, std::wstring> parse_catalog(std::string_view bytes) {
    // A UTF-8 byte order mark is skipped; lines are split at LF with a trailing CR removed.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        bytes.remove_prefix(3);
    std::map<DWORD, std::wstring> out;
    std::optional<DWORD> open;
    std::string text;
    int lines = 0;
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        std::string_view line = bytes.substr(0, nl);
        bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (!open) {
            const std::string_view t = rtrim(line);
            if (t.empty() || t.find_first_not_of(" \t") == std::string_view::npos || t.front() == '#')
                continue;
            open = code_line(t);
            text.clear();
            lines = 0;
            continue;
        }
        if (rtrim(line) == ".") {
            out[*open] = from_utf8(text) + L"\r\n";
            open.reset();
            continue;
        }
        // Only one dot is removed, so ".." becomes "." and "..." becomes "..".
        if (line.substr(0, 2) == "..")
            line.remove_prefix(1);
        if (lines++ > 0)
            text += "\r\n";
        text += line;
    }
    return out;
}

} // namespace platform::msg
