// Shared helpers of the fault and crash dump tests of the base library.
#pragma once
#include "base/cv_error.h"

#include "base_test_support.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace sehtest {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Crash dumps go to the private folder below a temporary folder of the test's own, removed with it.
class DumpFolder {
public:
    DumpFolder() : env_("TMPDIR", temp_.str()) {}
    std::filesystem::path private_folder() const {
        return temp_.path() / ("corvane-" + std::to_string(geteuid()));
    }
    const std::filesystem::path& temp() const { return temp_.path(); }

private:
    basetest::TempDir temp_;
    basetest::ScopedEnv env_;
};

// The value of one entry as the error's dump shows it; "(none)" when it has no such entry.
inline std::wstring EntryOf(CvBase::CCvError& error, const std::wstring& key) {
    const std::wstring dump = error.GetDump();
    const std::wstring prefix = key + L": ";
    for (std::size_t begin = 0; begin < dump.size();) {
        std::size_t end = dump.find(L"\r\n", begin);
        if (end == std::wstring::npos)
            end = dump.size();
        if (dump.compare(begin, prefix.size(), prefix) == 0)
            return dump.substr(begin + prefix.size(), end - begin - prefix.size());
        begin = end + 2;
    }
    return L"(none)";
}

// The first and the last bytes of a file; dumps can be large and only their frame is checked.
inline std::string ReadHead(const std::filesystem::path& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline std::string ReadTail(const std::filesystem::path& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const auto end = static_cast<std::size_t>(in.tellg());
    const std::size_t take = size < end ? size : end;
    in.seekg(static_cast<std::streamoff>(end - take));
    std::string bytes(take, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(take));
    return bytes;
}

inline std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

} // namespace sehtest
