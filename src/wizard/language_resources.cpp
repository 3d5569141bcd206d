/*
 * Finds localized strings, dialog texts and images under a resource root, trying the user's
 * languages in order and ending with en-US. Text files are parsed once and cached by path,
 * including files that are missing or unreadable. A lookup that exhausts every language traces the
 * list it tried and raises ERROR_RESOURCE_NAME_NOT_FOUND. The root is the one given to
 * SetResourceRoot when set, else the installation folder's "lang/".
 */
#include "wizard/language_resources.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "platform/locale.h"
#include "platform/process.h"
#include "platform/text.h"
#include "recording/write_progress.h"
#include "wizard/resource_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace i18n {
namespace {

// Resource files are small; anything larger is not one.
constexpr std::streamsize MaxFileSize = 1 << 20;

// Guards rootOverride; an empty value means no override.
std::mutex rootLock;
std::string rootOverride;

// Guards cache, whose null entries record files that were missing or unreadable.
std::mutex cacheLock;
std::map<std::string, std::shared_ptr<const ResourceTexts>> cache;

// A root of ".../lang/" and language "de-DE" give ".../lang/de-DE/"; IsLocaleName has already
// limited the language to letters, digits and hyphens.
std::string LanguageFolder(const std::wstring& language) {
    return ResourceRoot() + platform::to_utf8(language) + "/";
}

// stat follows links, so only a regular file, or a link to one, counts; folders and missing paths
// give false.
bool IsRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The parsed file, or null when it does not exist or cannot be read. Parsed once per path:
// the files do not change while the program runs.
std::shared_ptr<const ResourceTexts> LoadFile(const std::string& path) {
    {
        // Only the lookup holds the lock, and the file is read and parsed outside it. Two threads
        // may parse the same path, but emplace keeps the first entry and both return it.
        std::lock_guard guard(cacheLock);
        const auto found = cache.find(path);
        if (found != cache.end()) {
            return found->second;
        }
    }
    std::shared_ptr<const ResourceTexts> texts;
    if (IsRegularFile(path)) {
        std::ifstream file(path, std::ios::binary);
        std::string content;
        if (file) {
            content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        // The whole file is read before the size check. A failed read or a file over 1 MiB gives
        // null, which is cached like a missing file.
        if (file.bad() || static_cast<std::streamsize>(content.size()) > MaxFileSize) {
            TraceMessage(CvBase::TRACE_WARNING, L"i18n::LoadFile", L"cannot read %S", path.c_str());
        } else {
            texts = std::make_shared<const ResourceTexts>(ParseResourceTexts(content));
        }
    }
    std::lock_guard guard(cacheLock);
    return cache.emplace(path, texts).first->second;
}

// Joins the languages with ", " for the trace, then raises.
[[noreturn]] void RaiseNotFound(const wchar_t* function, const wchar_t* what, unsigned id) {
    std::wstring tried;
    for (const auto& language : ResourceLanguages()) {
        tried += tried.empty() ? language : L", " + language;
    }
    TraceMessage(CvBase::TRACE_WARNING, function, L"%s %u not found (%s) in %S", what, id, tried.c_str(),
                 ResourceRoot().c_str());
    CV_RAISE(ERROR_RESOURCE_NAME_NOT_FOUND, function);
}

} // namespace

// Only the override is read under the lock; the default is computed outside it.
std::string ResourceRoot() {
    {
        std::lock_guard guard(rootLock);
        if (!rootOverride.empty()) {
            return rootOverride;
        }
    }
    return platform::installation_folder() + "lang/";
}

// A trailing '/' is added so that callers can append file names directly. An empty root clears the
// override.
void SetResourceRoot(std::string root) {
    if (!root.empty() && root.back() != '/') {
        root += '/';
    }
    std::lock_guard guard(rootLock);
    rootOverride = std::move(root);
}

// Allows ASCII letters, digits and single hyphens, with none at either end, up to
// LOCALE_NAME_MAX_LENGTH. "en-US" passes, while "en--US", "-en" and "../x" fail, so no name can
// change the folder path built from it.
bool IsLocaleName(std::wstring_view name) {
    if (name.empty() || name.size() > LOCALE_NAME_MAX_LENGTH || name.front() == L'-' || name.back() == L'-') {
        return false;
    }
    wchar_t previous = 0;
    for (const wchar_t c : name) {
        const bool alnum = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
        if (!alnum && !(c == L'-' && previous != L'-')) {
            return false;
        }
        previous = c;
    }
    return true;
}

// Uses the thread's UI languages, else the user's default locale, and always appends en-US last.
// Invalid names and duplicates are dropped, keeping the first occurrence, so en-US appears once
// even when it is preferred.
std::vector<std::wstring> ResourceLanguages() {
    std::vector<std::wstring> candidates = platform::thread_ui_languages();
    if (candidates.empty()) {
        wchar_t user[LOCALE_NAME_MAX_LENGTH] = {};
        if (GetUserDefaultLocaleName(user, LOCALE_NAME_MAX_LENGTH) > 0) {
            candidates.emplace_back(user);
        }
    }
    candidates.emplace_back(L"en-US");

    std::vector<std::wstring> languages;
    for (auto& candidate : candidates) {
        if (IsLocaleName(candidate) &&
            std::find(languages.begin(), languages.end(), candidate) == languages.end()) {
            languages.push_back(std::move(candidate));
        }
    }
    return languages;
}

// The first language whose strings.txt holds the id wins; a file that lacks the id falls through
// to the next language.
std::wstring LoadResourceString(unsigned id) {
    for (const auto& language : ResourceLanguages()) {
        const auto texts = LoadFile(LanguageFolder(language) + "strings.txt");
        if (texts) {
            const auto found = texts->numbered.find(id);
            if (found != texts->numbered.end()) {
                return found->second;
            }
        }
    }
    RaiseNotFound(L"i18n::LoadResourceString", L"string", id);
}

// Only "%s" and "%%" are expanded; every other character, and a lone trailing '%', is copied. Each
// "%s" receives the same argument: "Copy %s (100%%)" with "sdb" gives "Copy sdb (100%)".
std::wstring FormatResourceText(std::wstring_view format, const std::wstring& argument) {
    std::wstring result;
    result.reserve(format.size() + argument.size());
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == L'%' && i + 1 < format.size()) {
            if (format[i + 1] == L's') {
                result += argument;
                ++i;
                continue;
            }
            if (format[i + 1] == L'%') {
                result += L'%';
                ++i;
                continue;
            }
        }
        result += format[i];
    }
    return result;
}

std::wstring FormatResourceString(unsigned id, const std::wstring& argument) {
    return FormatResourceText(LoadResourceString(id), argument);
}

// The first language that has the dialog file wins, even if the file has no caption; the caption
// then stays empty.
DialogResource LoadDialogResource(unsigned id) {
    const std::string name = "dialog" + std::to_string(id) + ".txt";
    for (const auto& language : ResourceLanguages()) {
        const auto texts = LoadFile(LanguageFolder(language) + name);
        if (texts) {
            DialogResource dialog;
            dialog.language = language;
            const auto caption = texts->named.find("caption");
            if (caption != texts->named.end()) {
                dialog.caption = caption->second;
            }
            dialog.controls = texts->numbered;
            return dialog;
        }
    }
    RaiseNotFound(L"i18n::LoadDialogResource", L"dialog", id);
}

// Icon 5 gives "icon5.png", looked up as a regular file in each language folder in turn.
std::string ResourceImagePath(ImageResource kind, unsigned id) {
    const std::string name = (kind == ImageResource::Icon ? "icon" : "bitmap") + std::to_string(id) + ".png";
    for (const auto& language : ResourceLanguages()) {
        const std::string path = LanguageFolder(language) + name;
        if (IsRegularFile(path)) {
            return path;
        }
    }
    RaiseNotFound(L"i18n::ResourceImagePath", kind == ImageResource::Icon ? L"icon" : L"bitmap", id);
}

} // namespace i18n
