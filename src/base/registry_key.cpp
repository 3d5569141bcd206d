// CRegistryKey over the registry store.
#include "base/win32_objects.h"

#include <iterator>

namespace CvBase {
namespace {

struct Root {
    int index;
    const wchar_t* shortName;
};

// Indexed by the root number the constructor receives; shortName starts path_, which Open then
// extends by each subkey.
constexpr Root kRoots[] = {{0, L"NONE"}, {1, L"HKCR"}, {2, L"HKCU"}, {3, L"HKLM"},
                           {4, L"HKU"},  {5, L"HKCC"}, {6, L"HKDD"}};

constexpr int kRetry = 1;
constexpr int kGiveUp = 2;

} // namespace

// A root outside the table leaves key_ and path_ untouched.
CRegistryKey::CRegistryKey(int root) {
    if (root >= 0 && root < static_cast<int>(std::size(kRoots))) {
        key_ = registry_root(kRoots[root].index);
        path_ = kRoots[root].shortName;
    }
}

// No security descriptor is ever made here, so there is nothing of it to free.
CRegistryKey::~CRegistryKey() {
    Close();
}

// As written here every failure gives up, so each retry loop below runs its operation once unless
// OnError returns kRetry.
int CRegistryKey::OnError(DWORD /*error*/, int /*operation*/, const std::wstring& /*path*/) {
    return kGiveUp;
}

DWORD CRegistryKey::Open(CRegistryKey& parent, const wchar_t* subkey, bool create, DWORD access) {
    if (parent.key_ == nullptr) {
        return E_UNEXPECTED;
    }
    if (subkey == nullptr) {
        return E_INVALIDARG;
    }
    const HKEY parentKey = parent.key_;
    // Used only for OnError and path_: "HKLM" and "Software" give "HKLM\Software".
    const std::wstring path = parent.path_ + L"\\" + subkey;
    // Opening below itself: the parent handle must outlive the open.
    HKEY previous = nullptr;
    // parentKey is this object's own handle here, so it stays open until the open finishes and is
    // closed afterwards; any other parent has this key closed before the attempt. In both cases a
    // failed open leaves this key without a handle.
    if (&parent == this) {
        previous = key_;
        key_ = nullptr;
    } else {
        Close();
    }
    LONG result;
    HKEY opened = nullptr;
    for (;;) {
        if (create) {
            result = RegCreateKeyExW(parentKey, subkey, 0, nullptr, 0, access, &security_, &opened, nullptr);
        } else {
            result = RegOpenKeyExW(parentKey, subkey, 0, access, &opened);
        }
        if (result == 0 ||
            OnError(static_cast<DWORD>(result), create ? CreateKey : OpenKey, path) != kRetry) {
            break;
        }
    }
    if (previous != nullptr) {
        RegCloseKey(previous);
    }
    if (result == 0) {
        key_ = opened;
        path_ = path;
    }
    return static_cast<DWORD>(result);
}

DWORD CRegistryKey::QueryValue(const wchar_t* name, Value& value) {
    if (name == nullptr || key_ == nullptr) {
        return E_INVALIDARG;
    }
    // The path followed by the quoted value name, used only for OnError.
    const std::wstring where = path_ + L"\"" + name + L"\"";
    for (;;) {
        DWORD type = REG_NONE;
        DWORD size = 0;
        // The first call asks only for the size; a value of size 0 skips the second call and
        // yields empty data.
        LONG result = RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size);
        std::vector<BYTE> data;
        if (result == 0 && size != 0) {
            data.resize(size);
            result = RegQueryValueExW(key_, name, nullptr, &type, data.data(), &size);
            // Trimmed to the size actually returned. If the value grew between the two calls the
            // second call fails, and a retry starts over with a fresh size.
            data.resize(size);
        }
        if (result == 0) {
            value.name = name;
            value.type = type;
            value.data = std::move(data);
            return 0;
        }
        if (OnError(static_cast<DWORD>(result), QueryValueOp, where) != kRetry) {
            return static_cast<DWORD>(result);
        }
    }
}

DWORD CRegistryKey::QueryString(const wchar_t* name, std::wstring& value, const std::wstring& defaultValue) {
    Value read;
    const DWORD result = QueryValue(name, read);
    if (result == 0 && (read.type == REG_SZ || read.type == REG_EXPAND_SZ) && !read.data.empty()) {
        const auto* text = reinterpret_cast<const wchar_t*>(read.data.data());
        const std::size_t units = read.data.size() / sizeof(wchar_t);
        std::size_t length = 0;
        // Stops at the first zero or at the end of the data, so a string stored without a
        // terminator is still read whole; an odd trailing byte is dropped by the division.
        while (length < units && text[length] != L'\0') {
            ++length;
        }
        value.assign(text, length);
    } else {
        // Failure, a non-string type or empty data all give the default, yet QueryValue's result
        // is returned, so a DWORD value gives 0 with the default filled in.
        value = defaultValue;
    }
    return result;
}

void CRegistryKey::Close() {
    if (key_ == nullptr) {
        return;
    }
    for (;;) {
        const LONG result = RegCloseKey(key_);
        if (result == 0 || OnError(static_cast<DWORD>(result), CloseKey, path_) != kRetry) {
            break;
        }
    }
    // Cleared even when OnError gives up on a failed close, so the same handle is never closed
    // twice.
    key_ = nullptr;
}

} // namespace CvBase
