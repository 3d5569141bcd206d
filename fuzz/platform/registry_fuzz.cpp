// The registry file is outside input: whatever it holds, opening keys and reading values must
// neither crash nor hand out more bytes than the caller's buffer holds.
#include "platform/registry.h"
#include "platform/registry_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string registry_file() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/corvane-fuzz-registry-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        setenv("CORVANE_REGISTRY", tmpl, 1);
        return std::string(tmpl);
    }();
    return path;
}

void read_values(HKEY key, const platform::reg::Key& expected) {
    for (const auto& [name, value] : expected.values) {
        DWORD type = 0, size = 0;
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != 0)
            std::abort(); // a parsed value must be readable
        if (size != value.data.size() || type != value.type)
            std::abort();
        // One byte short must be refused with the needed size; exact must succeed.
        std::vector<BYTE> buf(size + 1, 0xAA);
        if (size > 0) {
            DWORD small = size - 1;
            if (RegQueryValueExW(key, name.c_str(), nullptr, &type, buf.data(), &small) != 234 ||
                small != size)
                std::abort();
            if (buf[size - 1] != 0xAA)
                std::abort();
        }
        DWORD exact = size;
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, buf.data(), &exact) != 0 || buf[size] != 0xAA)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const platform::reg::Hive hive = platform::reg::parse_registry_text(text);

    FILE* f = std::fopen(registry_file().c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    int opened = 0;
    for (const auto& [path, stored] : hive.keys) {
        const std::size_t sep = path.find(L'\\');
        const std::wstring root = path.substr(0, sep);
        HKEY parent = nullptr;
        for (int i = 1; i <= 6 && parent == nullptr; ++i) {
            static const wchar_t* names[] = {
                nullptr,       L"HKEY_CLASSES_ROOT",   L"HKEY_CURRENT_USER", L"HKEY_LOCAL_MACHINE",
                L"HKEY_USERS", L"HKEY_CURRENT_CONFIG", L"HKEY_DYN_DATA"};
            if (root == names[i])
                parent = registry_root(i);
        }
        if (parent == nullptr)
            std::abort(); // every stored key lives under a root
        const std::wstring sub = sep == std::wstring::npos ? L"" : path.substr(sep + 1);
        HKEY key = nullptr;
        if (RegOpenKeyExW(parent, sub.c_str(), 0, KEY_READ, &key) != 0)
            std::abort();
        read_values(key, stored);
        RegCloseKey(key);
        if (++opened == 4)
            break; // each open reads the file again; a few keys show the path works
    }
    return 0;
}
