/*
 * Parses a language resource file into a map of numbered texts and a map of named texts, one line
 * at a time. Each line loses its line end, and blank and comment lines are skipped. The key left
 * of the first "=" is trimmed and sorted by ParseNumber or IsWord. The rest of the line is
 * unescaped and converted from UTF-8.
 */
#include "wizard/resource_file.h"

#include "platform/text.h"

namespace i18n {
namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string Unescape(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == 'n' || next == 't' || next == '\\') {
                result += next == 'n' ? '\n' : next == 't' ? '\t' : '\\';
                ++i;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

bool ParseNumber(std::string_view key, unsigned& number) {
    // Five digits at most keeps the sum below 100000, so it cannot overflow before the 65535
    // check; leading zeros pass, so "0130" and "130" name the same entry.
    if (key.empty() || key.size() > 5) {
        return false;
    }
    unsigned value = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return false;
    }
    number = value;
    return true;
}

bool IsWord(std::string_view key) {
    if (key.empty() || key.size() > 32) {
        return false;
    }
    for (const char c : key) {
        if (c < 'a' || c > 'z') {
            return false;
        }
    }
    return true;
}

} // namespace

ResourceTexts ParseResourceTexts(std::string_view content) {
    ResourceTexts texts;
    if (content.substr(0, 3) == "\xEF\xBB\xBF") {
        content.remove_prefix(3);
    }
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }

        const std::string_view head = Trim(line);
        if (head.empty() || head.front() == '#') {
            continue;
        }
        // The key is trimmed but the value is not: in "130 = Rescue" the text starts with a space,
        // and a key that is neither a number nor a word drops the line silently.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = Trim(line.substr(0, equals));
        std::wstring value = platform::from_utf8(Unescape(line.substr(equals + 1)));
        unsigned number = 0;
        if (ParseNumber(key, number)) {
            texts.numbered[number] = std::move(value);
        } else if (IsWord(key)) {
            texts.named[std::string(key)] = std::move(value);
        }
    }
    return texts;
}

} // namespace i18n
