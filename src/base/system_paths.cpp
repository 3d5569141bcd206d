// JoinPath and the well-known folders of GetSystemFolderPath.
#include "base/cv_error.h"
#include "base/win32_objects.h"
#include "platform/process.h"

#include <mutex>

// Joins with exactly one separator at the seam: with '/', "a/" + "/b" drops one slash and "a" +
// "b" adds one, both giving "a/b". A null first counts as empty, a null second returns first
// alone, and an empty first takes second unchanged.
std::wstring JoinPath(const wchar_t* first, const wchar_t* second, wchar_t separator) {
    std::wstring result = first != nullptr ? first : L"";
    if (second == nullptr) {
        return result;
    }
    if (!result.empty()) {
        const bool ends = result.back() == separator;
        const bool starts = second[0] == separator;
        if (ends && starts) {
            result.pop_back();
        } else if (!ends && !starts) {
            result += separator;
        }
    }
    result += second;
    return result;
}

std::wstring JoinPath(const std::wstring& first, const std::wstring& second, wchar_t separator) {
    return JoinPath(first.c_str(), second.c_str(), separator);
}

namespace {

std::wstring ReadProgramFilesDir() {
    CvBase::CRegistryKey root(3);
    CvBase::CRegistryKey key;
    std::wstring folder;
    // Any failure to open leaves the result empty, which callers treat as an unknown folder.
    if (key.Open(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", false, KEY_READ) == 0) {
        key.QueryString(L"ProgramFilesDir", folder, L"");
        key.Close();
    }
    return folder;
}

std::wstring LookUpFolder(int kind) {
    switch (kind) {
    case WindowsFolder:
        return L"/";
    case SystemFolder:
        return L"/usr/lib";
    case ProgramFilesFolder:
        return ReadProgramFilesDir();
    case TempFolder:
        // Private to the user: a shared temporary folder would let others swap or read the image.
        return platform::private_temp_folder();
    default:
        return {};
    }
}

} // namespace

std::wstring GetSystemFolderPath(int kind, const wchar_t* relative) {
    if (kind < WindowsFolder || kind > TempFolder) {
        return {};
    }
    // Each kind's folder is looked up once and cached under the lock; an empty result is not kept,
    // so a failed lookup is tried again on the next call.
    static std::mutex lock;
    static std::wstring folders[4];
    std::wstring folder;
    {
        std::lock_guard guard(lock);
        if (folders[kind].empty()) {
            folders[kind] = LookUpFolder(kind);
        }
        folder = folders[kind];
    }
    // With no folder the result is empty rather than the relative part alone.
    if (folder.empty()) {
        return {};
    }
    return JoinPath(folder.c_str(), relative, L'/');
}
