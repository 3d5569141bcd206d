/*
 * Emulates message DLLs and FormatMessageW on top of per-language text catalogs on disk.
 * LoadLibraryExW turns a module name into a relative path and reads that file from every language
 * folder under the catalog root. It then registers a handle that owns the parsed ModuleData, which
 * FreeLibrary unregisters and deletes. FormatMessageW takes its text from a string, a registered
 * module or the cached system module, picks a language through lookup, expands inserts with
 * platform::msg::expand, and copies or allocates the result. g_mutex guards the root override, the
 * handle registry and the system cache. Module data is held by shared_ptr, so a lookup keeps it
 * alive even if FreeLibrary runs meanwhile.
 */
#include "platform/message_catalog.h"

#include "platform/last_error.h"
#include "platform/locale.h"
#include "platform/message_text.h"
#include "platform/process.h"
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unordered_set>
#include <vector>

namespace {

// One language folder's messages. lcid stays 0 when the folder name is not in the locale table;
// such a catalog never matches an explicit language id but can still be found by name or by the
// last fallback.
struct Catalog {
    std::wstring locale;
    LCID lcid = 0;
    std::map<DWORD, std::wstring> messages;
};

// Catalogs follow directory listing order, so any "first catalog that has it" fallback depends on
// that order.
struct ModuleData {
    std::vector<Catalog> catalogs;
};

} // namespace

struct MessageModuleObject {
    std::shared_ptr<const ModuleData> data;
};

namespace {

// Files larger than 16 << 20 bytes (16777216) are treated as unreadable.
constexpr std::size_t kMaxCatalogSize = 16u << 20;
// Language ids that lookup replaces with the LCID of the current user or system locale.
constexpr DWORD kLangUserDefault = 0x0400;
constexpr DWORD kLangSystemDefault = 0x0800;

// Guards g_root_override, g_modules, g_system_root and g_system.
std::mutex g_mutex;
std::string g_root_override;
// Holds the handles that are live. A pointer that was never returned, or that was already freed,
// is absent and gets ERROR_INVALID_HANDLE before it is dereferenced.
std::unordered_set<MessageModuleObject*> g_modules;
std::string g_system_root;
// Cached together with the root it was read from, so a root change forces a reload.
std::shared_ptr<const ModuleData> g_system;

bool same_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Converts to unsigned char before tolower, because tolower on a negative char is
        // undefined.
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

// dir must end in '/', because names are appended to it directly; an unopenable folder lists
// nothing. For DT_UNKNOWN and DT_LNK entries, stat decides, so a symlink to a folder counts as a
// folder and a failed stat counts as not one.
std::vector<std::string> list_dir(const std::string& dir, bool folders) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st {};
            is_dir = stat((dir + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir == folders)
            names.push_back(name);
    }
    closedir(d);
    return names;
}

// Module names as callers write them ("CvError.dll", "wbem\wmiutils.dll") become a relative
// catalog path; anything that would leave the catalog folder is no module at all.
std::optional<std::string> module_path(const wchar_t* name) {
    std::string s = platform::to_utf8(name);
    for (auto& c : s) {
        if (c == '\\')
            c = '/';
    }
    if (s.empty() || s.front() == '/' || s.find(':') != std::string::npos)
        return std::nullopt;
    // Each component is checked, so empty parts (double or trailing slash), "." and ".." are
    // refused. "wbem\\wmiutils.dll" becomes "wbem/wmiutils.dll.msg", and "CvError" becomes
    // "CvError.dll.msg".
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = s.find('/', start);
        const std::string part = s.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        if (slash == std::string::npos) {
            // Only the last component gets the default extension.
            if (part.find('.') == std::string::npos)
                s += ".dll"; // the default extension of a module name
            break;
        }
        start = slash + 1;
    }
    return s + ".msg";
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes;
    char chunk[65536];
    // read() fails on the short final chunk, but gcount() still holds its bytes, so the loop
    // appends them before stopping.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > kMaxCatalogSize)
            return std::nullopt;
    }
    return bytes;
}

// The catalog file of `rel` in one language folder; the last component matches regardless of case.
std::optional<std::string> find_catalog(const std::string& lang_dir, const std::string& rel) {
    // Folder components must match exactly; only the file name gets the case-insensitive scan, and
    // only after the exact path fails to open. "wbem/WMIUtils.dll.msg" under "root/de-DE/" reads
    // from "root/de-DE/wbem/".
    const std::size_t slash = rel.rfind('/');
    const std::string dir = lang_dir + (slash == std::string::npos ? "" : rel.substr(0, slash + 1));
    const std::string file = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (auto bytes = read_file(dir + file))
        return bytes;
    for (const auto& entry : list_dir(dir, false)) {
        if (same_ci(entry, file))
            return read_file(dir + entry);
    }
    return std::nullopt;
}

// Every subfolder of root counts as a language. A missing, unreadable or oversized file just skips
// that language, and nullptr means no language had the catalog.
std::shared_ptr<const ModuleData> load_module(const std::string& root, const std::string& rel) {
    auto data = std::make_shared<ModuleData>();
    for (const auto& lang : list_dir(root, true)) {
        auto bytes = find_catalog(root + lang + "/", rel);
        if (!bytes)
            continue;
        Catalog c;
        c.locale = platform::from_utf8(lang);
        c.lcid = LocaleNameToLCID(c.locale.c_str(), 0);
        c.messages = platform::msg::parse_catalog(*bytes);
        data->catalogs.push_back(std::move(c));
    }
    if (data->catalogs.empty())
        return nullptr;
    return data;
}

std::shared_ptr<const ModuleData> system_module() {
    // The root is computed before locking, because message_catalog_root takes g_mutex itself and
    // std::mutex is not recursive.
    const std::string root = platform::message_catalog_root();
    std::lock_guard lock(g_mutex);
    // A nullptr result leaves g_system empty, so a root without system catalogs is searched again
    // on every call.
    if (!g_system || g_system_root != root) {
        g_system = load_module(root, "system.msg");
        g_system_root = root;
    }
    return g_system;
}

// A catalog with lcid 0 never matches. A lang with no bits above 0x3FF compares with the catalog's
// low ten bits: 0x07 matches both 0x0407 and 0x0807, while 0x0407 matches only 0x0407.
bool matches(LCID catalog, DWORD lang) {
    if (catalog == 0)
        return false;
    if ((lang & ~0x3FFu) == 0) // a neutral language id: any country of that language
        return (catalog & 0x3FF) == lang;
    return catalog == lang;
}

// Tries all ids within one catalog before the caller moves on, so a catalog with only the second
// id wins over a later catalog that has the first.
const std::wstring* text_in(const Catalog& c, const std::vector<DWORD>& ids) {
    for (DWORD id : ids) {
        const auto it = c.messages.find(id);
        if (it != c.messages.end())
            return &it->second;
    }
    return nullptr;
}

// The thread's list, then the user locale if one is configured, then en-US; repeats only cost
// another search.
std::vector<std::wstring> preferred_languages() {
    std::vector<std::wstring> order = platform::thread_ui_languages();
    wchar_t user[LOCALE_NAME_MAX_LENGTH];
    if (GetUserDefaultLocaleName(user, LOCALE_NAME_MAX_LENGTH))
        order.emplace_back(user);
    order.emplace_back(L"en-US");
    return order;
}

// The text of one of `ids` (tried in order) in `lang`; nullptr with the error set otherwise.
const std::wstring* lookup(const ModuleData& m, const std::vector<DWORD>& ids, DWORD lang, DWORD& error) {
    if (lang == kLangUserDefault || lang == kLangSystemDefault) {
        wchar_t name[LOCALE_NAME_MAX_LENGTH];
        const int ok = lang == kLangUserDefault ? GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH)
                                                : GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
        // An unconfigured or unlisted default locale turns lang into 0, which takes the
        // preferred-language path below.
        lang = ok ? LocaleNameToLCID(name, 0) : 0;
    }
    if (lang != 0) {
        for (const auto& c : m.catalogs) {
            if (matches(c.lcid, lang)) {
                if (const auto* t = text_in(c, ids))
                    return t;
            }
        }
    } else {
        for (const auto& want : preferred_languages()) {
            for (const auto& c : m.catalogs) {
                // Compares folder names rather than LCIDs, so catalogs whose folder is not in the
                // locale table can still be chosen here.
                if (same_ci(platform::to_utf8(c.locale), platform::to_utf8(want))) {
                    if (const auto* t = text_in(c, ids))
                        return t;
                }
            }
        }
    }
    // With language 0, the first catalog that has the text wins. With a specific language, the
    // scan only picks the error: text present elsewhere gives 1815, none at all gives 317.
    bool anywhere = false;
    for (const auto& c : m.catalogs) {
        if (const auto* t = text_in(c, ids)) {
            if (lang == 0)
                return t;
            anywhere = true;
        }
    }
    error = anywhere ? ERROR_RESOURCE_LANG_NOT_FOUND : ERROR_MR_MID_NOT_FOUND;
    return nullptr;
}

DWORD fail(DWORD error) {
    SetLastError(error);
    return 0;
}

} // namespace

namespace platform {

std::string message_catalog_root() {
    {
        // The lock is released before installation_folder() runs. An override is returned as
        // stored, already ending in '/'.
        std::lock_guard lock(g_mutex);
        if (!g_root_override.empty())
            return g_root_override;
    }
    return installation_folder() + "lang/";
}

void set_message_catalog_root(const std::string& folder) {
    std::lock_guard lock(g_mutex);
    g_root_override = folder;
    // Modules already loaded keep their data; only the system cache is dropped, so the next
    // system_module call rereads it.
    g_system.reset();
    if (!g_root_override.empty() && g_root_override.back() != '/')
        g_root_override += '/';
}

} // namespace platform

// reserved and flags are ignored. Each call reads and parses afresh, so two loads of one name give
// two handles with separate data. A refused path and a missing catalog both fail with
// ERROR_MOD_NOT_FOUND.
HMODULE LoadLibraryExW(const wchar_t* name, void* /*reserved*/, DWORD /*flags*/) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const auto rel = module_path(name);
    auto data = rel ? load_module(platform::message_catalog_root(), *rel) : nullptr;
    if (!data) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    auto* module = new MessageModuleObject{std::move(data)};
    std::lock_guard lock(g_mutex);
    g_modules.insert(module);
    return module;
}

BOOL FreeLibrary(HMODULE module) {
    {
        std::lock_guard lock(g_mutex);
        // The handle is unregistered under the lock before it is deleted. A concurrent
        // FormatMessageW has then either already copied the shared_ptr or finds the handle gone; a
        // second FreeLibrary of it fails.
        if (module == nullptr || g_modules.erase(module) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
    }
    delete module;
    return true;
}

DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id, wchar_t* buffer,
                     DWORD size, const void* arguments) {
    // A null buffer is refused even with FORMAT_MESSAGE_ALLOCATE_BUFFER, where it holds the
    // address that receives the pointer.
    if (buffer == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const bool ignore_inserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;

    std::wstring text;
    // A string source takes precedence over module and system flags.
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (source == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        text = static_cast<const wchar_t*>(source);
    } else if (flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM)) {
        // Stays 317 when no lookup runs, e.g. FROM_HMODULE with a null source and no FROM_SYSTEM.
        DWORD error = ERROR_MR_MID_NOT_FOUND;
        const std::wstring* found = nullptr;
        std::shared_ptr<const ModuleData> keep;
        if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source != nullptr) {
            {
                std::lock_guard lock(g_mutex);
                auto* module = static_cast<MessageModuleObject*>(const_cast<void*>(source));
                if (g_modules.count(module) == 0)
                    return fail(ERROR_INVALID_HANDLE);
                // The copied shared_ptr keeps the data, and therefore the string that found points
                // into, alive until the text is copied below.
                keep = module->data;
            }
            found = lookup(*keep, {message_id}, language_id, error);
        }
        // Only when the module had no text is the system table consulted, and its error then
        // replaces the module's.
        if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
            keep = system_module();
            // The system table answers a Win32 code wrapped in an HRESULT with the code's text.
            std::vector<DWORD> ids{message_id};
            // For example, 0x80070005 also tries 0x0005 if the system table has no text under the
            // full value.
            if ((message_id & 0xFFFF0000u) == 0x80070000u)
                ids.push_back(message_id & 0xFFFFu);
            if (keep)
                found = lookup(*keep, ids, language_id, error);
        }
        if (!found)
            return fail(error);
        text = *found;
    } else {
        return fail(ERROR_INVALID_PARAMETER);
    }

    // 0 leaves line breaks as written; for other values, see expand.
    const unsigned width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    DWORD error = 0;
    std::optional<std::wstring> out;
    if (ignore_inserts) {
        out = platform::msg::expand(text, true, width, nullptr, error);
    } else if (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) {
        const auto* slots = static_cast<const std::uintptr_t*>(arguments);
        unsigned highest = 0;
        // A first pass with zero slots only learns the highest slot used; the second pass formats
        // with the real values. Slots are 1-based, hence slots[i - 1]. Only null is checked, and
        // the array length is taken on trust.
        platform::msg::expand(
            text, false, width, [](unsigned) { return std::uintptr_t{0}; }, error, &highest);
        if (highest > 0 && slots == nullptr)
            return fail(ERROR_INVALID_PARAMETER);
        out = platform::msg::expand(
            text, false, width, [slots](unsigned i) { return slots[i - 1]; }, error);
    } else {
        // A va_list: find how many slots the text uses, then take exactly that many. Every insert
        // is pointer-sized (strings and integers); floating point is not an insert type.
        unsigned highest = 0;
        platform::msg::expand(
            text, false, width, [](unsigned) { return std::uintptr_t{0}; }, error, &highest);
        std::vector<std::uintptr_t> values;
        if (highest > 0) {
            if (arguments == nullptr)
                return fail(ERROR_INVALID_PARAMETER);
            va_list ap;
            // Works on a copy, so the caller's va_list is not advanced; exactly `highest` values
            // are read, each as a uintptr_t.
            va_copy(ap, *static_cast<va_list*>(const_cast<void*>(arguments)));
            for (unsigned i = 0; i < highest; ++i)
                values.push_back(va_arg(ap, std::uintptr_t));
            va_end(ap);
        }
        out = platform::msg::expand(
            text, false, width, [&values](unsigned i) { return values[i - 1]; }, error);
    }
    // Expansion fails on a bad insert format or on output over the maximum length; expand supplies
    // the error.
    if (!out)
        return fail(error);

    const std::size_t length = out->size();
    if (length == 0) {
        // Nothing to hand out: 0 reads as failure to every caller, so nothing is allocated.
        if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER)
            *reinterpret_cast<wchar_t**>(buffer) = nullptr;
        else if (size > 0)
            buffer[0] = L'\0';
        SetLastError(ERROR_SUCCESS);
        return 0;
    }
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // At least length + 1 characters are allocated, and a requested size up to 65536 raises
        // that minimum. Length 10 with size 0 gives 11, with size 100 gives 100, and with size
        // 70000 gives 11. calloc zeroes the memory, so the terminator is already there.
        const std::size_t chars = std::max<std::size_t>(length + 1, size <= 65536 ? size : 0);
        auto* mem = static_cast<wchar_t*>(std::calloc(chars, sizeof(wchar_t)));
        if (mem == nullptr)
            return fail(ERROR_NOT_ENOUGH_MEMORY);
        std::memcpy(mem, out->data(), length * sizeof(wchar_t));
        *reinterpret_cast<wchar_t**>(buffer) = mem;
    } else {
        // size counts the terminator: a 10-character result needs size of at least 11.
        if (length + 1 > size)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(buffer, out->data(), length * sizeof(wchar_t));
        buffer[length] = L'\0';
    }
    return static_cast<DWORD>(length);
}

// Frees with std::free, matching the calloc in FormatMessageW; it always returns null.
void* LocalFree(void* memory) {
    std::free(memory);
    return nullptr;
}
