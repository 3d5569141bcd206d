/*
 * Finds a token's value in autorun.inf text. FindAutorunFile locates the file by a
 * case-insensitive name match. ReadAutorunToken opens it without following a final symlink and
 * reads at most 64 KiB. AutorunTokenOfFile then decodes the bytes and hands them line by line to
 * AutorunTokenOfLine, and the first non-empty value wins, returned as UTF-8.
 */
#include "usb/autorun.h"

#include "platform/text.h"

#include <cctype>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace usb {
namespace {

constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;
constexpr std::size_t MAX_LINE_CHARS = 1023;

bool Blank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// A UTF-16LE BOM selects little-endian byte pairs, and an odd trailing byte is dropped; anything
// else is read as UTF-8 after stripping a UTF-8 BOM.
std::wstring DecodeFile(const std::string& bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return platform::from_utf16(units);
    }
    std::string_view text = bytes;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return platform::from_utf8(text);
}

} // namespace

std::optional<std::wstring> AutorunTokenOfLine(std::wstring_view line, std::wstring_view token) {
    std::size_t i = 0;
    while (i < line.size() && Blank(line[i]))
        ++i;
    // Lets the XML-like form through: "<label>USB</label>" with token label yields USB, the value
    // ending at the next '<'.
    if (i < line.size() && line[i] == L'<')
        ++i;
    while (i < line.size() && Blank(line[i]))
        ++i;
    // When i has reached line.size() the difference is zero, so a short line returns here before
    // the loop below could index past its end.
    if (token.empty() || line.size() - i < token.size())
        return std::nullopt;
    for (std::size_t k = 0; k < token.size(); ++k)
        if (std::towlower(line[i + k]) != std::towlower(token[k]))
            return std::nullopt;
    i += token.size();
    while (i < line.size() && Blank(line[i]))
        ++i;
    if (i >= line.size() || (line[i] != L'=' && line[i] != L'>'))
        return std::nullopt;
    const wchar_t separator = line[i++];
    while (i < line.size() && Blank(line[i]))
        ++i;

    // Inside quotes the closing quote ends the value even after '>'; an unclosed quote keeps the
    // rest of the line.
    const bool quoted = i < line.size() && line[i] == L'"';
    if (quoted)
        ++i;
    std::wstring value(line.substr(i));
    std::size_t end = std::wstring::npos;
    if (quoted)
        end = value.find(L'"');
    else if (separator == L'>')
        end = value.find(L'<');
    if (end != std::wstring::npos)
        value.resize(end);
    // Only CR and LF are trimmed; blanks before them stay in the value.
    while (!value.empty() && (value.back() == L'\r' || value.back() == L'\n'))
        value.pop_back();
    if (value.empty())
        return std::nullopt;
    return value;
}

std::optional<std::string> ReadAutorunToken(const std::string& path, std::wstring_view token) {
    // O_NOFOLLOW fails the open when the last path component is a symlink.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Closes the descriptor on every return path below.
    std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
    });
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string bytes(MAX_FILE_BYTES, '\0');
    std::size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        // A read error stops the loop like end of file, and the bytes read so far are still
        // parsed.
        if (n <= 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    bytes.resize(used);

    return AutorunTokenOfFile(bytes, token);
}

std::optional<std::string> AutorunTokenOfFile(const std::string& bytes, std::wstring_view token) {
    const std::wstring text = DecodeFile(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L'\n', start);
        // Each line keeps its terminating LF, which AutorunTokenOfLine trims.
        end = end == std::wstring::npos ? text.size() : end + 1;
        // A longer line is split: a 2000-character line is parsed as a piece of 1023 and then one
        // of 977, each as a line of its own.
        const std::size_t length = std::min(end - start, MAX_LINE_CHARS);
        if (auto value = AutorunTokenOfLine(std::wstring_view(text).substr(start, length), token))
            return platform::to_utf8(*value);
        start += length;
    }
    return std::nullopt;
}

std::string FindAutorunFile(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return {};
    std::string found;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Folded byte by byte, so AUTORUN.INF and Autorun.Inf match; the returned path keeps the
        // name as stored.
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "autorun.inf") {
            // A separator is added only when the folder does not already end with '/'.
            found = folder + (folder.empty() || folder.back() != '/' ? "/" : "") + entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace usb
