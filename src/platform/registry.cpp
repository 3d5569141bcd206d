/*
 * Serves read-only registry calls from a hive parsed from a text file. Each call through a
 * predefined root loads and parses the file again. An opened subkey keeps that hive through a
 * shared pointer, so it goes on seeing the file as it was when the key was opened. Handles are raw
 * pointers, accepted only if they are one of the six roots or are listed in a mutex-guarded set of
 * open keys. Closed or unknown handles therefore get ERROR_INVALID_HANDLE without being
 * dereferenced. Paths are stored folded, starting with the long root name, to match the keys the
 * parser produces.
 */
#include "platform/registry.h"

#include "platform/registry_file.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <unordered_set>

// Roots carry only their index and resolve to a freshly loaded hive. Opened keys carry the hive
// and full folded path they were opened against.
struct RegistryKeyObject {
    int root = 0; // 1..6 for the predefined roots, 0 for opened keys
    std::shared_ptr<const platform::reg::Hive> hive;
    std::wstring path; // folded
};

namespace {

constexpr const wchar_t* kRootNames[] = {
    L"",           L"HKEY_CLASSES_ROOT",   L"HKEY_CURRENT_USER", L"HKEY_LOCAL_MACHINE",
    L"HKEY_USERS", L"HKEY_CURRENT_CONFIG", L"HKEY_DYN_DATA"};

// Entry 0 fills the gap so that root numbers index directly. registry_root never returns it and
// is_root does not accept it.
RegistryKeyObject g_roots[7] = {{0, {}, {}}, {1, {}, {}}, {2, {}, {}}, {3, {}, {}},
                                {4, {}, {}}, {5, {}, {}}, {6, {}, {}}};

// Opened keys; a handle not in here (and not a root) is a bad handle, never dereferenced.
std::mutex g_mutex;
std::unordered_set<RegistryKeyObject*> g_open;

constexpr std::size_t kMaxFileSize = 64u << 20;
// Any of these bits makes an open fail with access denied. Read-only masks such as KEY_READ and
// KEY_QUERY_VALUE contain none of them.
constexpr DWORD kWriteAccess = 0x0002 /*set value*/ | 0x0004 /*create subkey*/ | 0x0020 /*create link*/ |
                               0x00010000 /*delete*/ | 0x00040000 /*write DAC*/ | 0x00080000 /*write owner*/ |
                               0x10000000 /*generic all*/ | 0x40000000 /*generic write*/;
constexpr DWORD kOptionOpenLink = 0x8;

bool is_root(HKEY key) {
    for (int i = 1; i <= 6; ++i) {
        if (key == &g_roots[i])
            return true;
    }
    return false;
}

std::shared_ptr<const platform::reg::Hive> load_hive() {
    const char* env = std::getenv("CORVANE_REGISTRY");
    const std::string path = (env && *env) ? env : "/etc/corvane/registry.reg";
    std::string bytes;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        char chunk[65536];
        // The condition also admits the last short read, where read() fails but gcount() is still
        // positive.
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
            // Over 64 MiB the bytes are dropped; parsing empty input still yields the six empty
            // roots.
            if (bytes.size() > kMaxFileSize) {
                bytes.clear(); // an absurd file reads as an empty registry
                break;
            }
        }
    }
    return std::make_shared<const platform::reg::Hive>(platform::reg::parse_registry_text(bytes));
}

// Resolves a live handle to the hive and path it stands for; false for a bad handle.
bool resolve(HKEY key, std::shared_ptr<const platform::reg::Hive>& hive, std::wstring& path) {
    if (is_root(key)) {
        hive = load_hive();
        path = kRootNames[key->root];
        return true;
    }
    // The lock covers the membership check and the copies, so a concurrent RegCloseKey cannot
    // delete the object in between.
    std::lock_guard lock(g_mutex);
    if (key == nullptr || g_open.count(key) == 0)
        return false;
    hive = key->hive;
    path = key->path;
    return true;
}

} // namespace

HKEY registry_root(int index) {
    return (index >= 1 && index <= 6) ? &g_roots[index] : nullptr;
}

LONG RegOpenKeyExW(HKEY parent, const wchar_t* subkey, DWORD options, DWORD access, HKEY* result) {
    if (result == nullptr)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    // Only the open-link bit is accepted; nothing else here reads it.
    if ((options & ~kOptionOpenLink) != 0)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::shared_ptr<const platform::reg::Hive> hive;
    std::wstring path;
    if (!resolve(parent, hive, path))
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    if (access & kWriteAccess)
        return static_cast<LONG>(ERROR_ACCESS_DENIED);

    std::wstring_view sub = subkey ? std::wstring_view(subkey) : std::wstring_view();
    // A leading backslash is refused and trailing ones are dropped. Two backslashes in a row make
    // an empty segment, which no stored key has, so the result is not found.
    if (!sub.empty() && sub.front() == L'\\')
        return static_cast<LONG>(ERROR_BAD_PATHNAME);
    while (!sub.empty() && sub.back() == L'\\')
        sub.remove_suffix(1);
    if (!sub.empty()) {
        if (sub.find(L"\\\\") != std::wstring_view::npos)
            return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        path += L'\\';
        // Folded like the stored paths, so lookups ignore case: Software under HKEY_LOCAL_MACHINE
        // is looked up as HKEY_LOCAL_MACHINE\SOFTWARE.
        path += platform::reg::fold(sub);
    }
    // Every ancestor of a header path exists in the hive, so a parent of a listed key can be
    // opened too.
    if (hive->keys.count(path) == 0)
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);

    // The object lives until RegCloseKey removes it from g_open and deletes it.
    auto* key = new RegistryKeyObject{0, std::move(hive), std::move(path)};
    {
        std::lock_guard lock(g_mutex);
        g_open.insert(key);
    }
    *result = key;
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegCreateKeyExW(HKEY parent, const wchar_t* subkey, DWORD reserved, wchar_t* /*cls*/, DWORD /*options*/,
                     DWORD /*access*/, const void* /*security*/, HKEY* result, DWORD* /*disposition*/) {
    if (result == nullptr || subkey == nullptr || reserved != 0)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    // The arguments and the handle are checked as the other calls check them. Every call that
    // passes those checks gets access denied.
    if (!is_root(parent)) {
        std::lock_guard lock(g_mutex);
        if (parent == nullptr || g_open.count(parent) == 0)
            return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    return static_cast<LONG>(ERROR_ACCESS_DENIED);
}

LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    if (reserved != nullptr || (data != nullptr && size == nullptr))
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    std::shared_ptr<const platform::reg::Hive> hive;
    std::wstring path;
    if (!resolve(key, hive, path))
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    const auto k = hive->keys.find(path);
    if (k == hive->keys.end())
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    // A null name and an empty name both mean the default value, which '@' lines store under the
    // empty name.
    const auto v = k->second.values.find(platform::reg::fold(name ? name : L""));
    if (v == k->second.values.end())
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);

    const auto& value = v->second;
    const auto needed = static_cast<DWORD>(value.data.size());
    if (type)
        *type = value.type;
    // With data null, only the type and size are reported. For example, a dword reports 4, and
    // "ab" reports 3 units, which is 12 bytes with a 4-byte wchar_t.
    if (data == nullptr) {
        if (size)
            *size = needed;
        return static_cast<LONG>(ERROR_SUCCESS);
    }
    // size is non-null here, because the first check refuses data without size.
    if (*size < needed) {
        *size = needed;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (needed)
        std::memcpy(data, value.data.data(), needed);
    *size = needed;
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
    // Roots are static objects, so closing one succeeds and frees nothing. An unknown or already
    // closed handle is refused before delete.
    if (is_root(key))
        return static_cast<LONG>(ERROR_SUCCESS);
    {
        std::lock_guard lock(g_mutex);
        if (key == nullptr || g_open.erase(key) == 0)
            return static_cast<LONG>(ERROR_INVALID_HANDLE);
    }
    delete key;
    return static_cast<LONG>(ERROR_SUCCESS);
}
