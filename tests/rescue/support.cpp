/*
 * Implements the test helpers: a temporary folder that removes itself, whole-file byte reads and
 * writes, a seeded byte pattern, a shell runner that keeps the combined output and the exit code,
 * a catcher for CCvError, and TraceCapture. TraceCapture points CORVANE_REGISTRY at a registry
 * file in its own TempDir and reads CvRescue.log back from there, split on CR LF. Its dir_ member
 * is built before the constructor body writes trace.reg, and it is destroyed only after the
 * destructor body has restored the variable.
 */
#include "support.h"

#include "base/trace.h"
#include "platform/text.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace rescue_test {

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place and creates the folder, so the buffer must be
    // writable; std::string::data() gives a non-const pointer since C++17.
    std::string templ = (fs::temp_directory_path() / "corvane-rescue-XXXXXX").string();
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing, even when the folder is already
    // gone.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

bytes_t read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator copies raw bytes without skipping whitespace. A file that cannot be
    // opened gives an empty vector.
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const bytes_t& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // A failed open also makes the write fail, so this one check covers both.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// The same size and seed always give the same bytes. Full 8-byte words are copied in host byte
// order.
bytes_t pattern(std::size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    bytes_t data(size);
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        const std::uint64_t value = generator();
        std::memcpy(data.data() + at, &value, 8);
    }
    // The tail takes one more value, low byte first. For size 10, bytes 0 to 7 come from the first
    // value, and bytes 8 and 9 take bits 0 to 7 and 8 to 15 of a second value. For size 0, a value
    // is drawn but nothing is written.
    for (const std::uint64_t value = generator(); at < size; ++at)
        data[at] = static_cast<std::uint8_t>(value >> (8 * (at % 8)));
    return data;
}

std::wstring wide(const fs::path& path) {
    return platform::from_utf8(path.string());
}

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    // When popen fails, status stays -1 and output stays empty.
    if (!pipe)
        return result;
    std::array<char, 4096> buffer{};
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // A child killed by a signal is not WIFEXITED, so it reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Only CCvError is caught; any other exception passes through. A call that raises nothing returns
// raised false and code 0.
Raised raised_by(const std::function<void()>& call) {
    Raised result;
    try {
        call();
    } catch (CvBase::CCvError& error) {
        result.raised = true;
        result.code = error.GetCode();
        result.dump = error.GetDump();
        // The "Function" line of the dump.
        const std::wstring key = L"Function: ";
        const auto at = result.dump.find(key);
        if (at != std::wstring::npos)
            result.function =
                result.dump.substr(at + key.size(), result.dump.find(L"\r\n", at) - at - key.size());
    }
    return result;
}

TraceCapture::TraceCapture() {
    // The old value is kept so the destructor can put it back.
    if (const char* previous = std::getenv("CORVANE_REGISTRY")) {
        had_registry_ = true;
        previous_registry_ = previous;
    }
    const fs::path reg = dir_ / "trace.reg";
    std::ofstream out(reg);
    out << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace]\n"
        << "\"EnableMask\"=dword:0000001f\n"
        << "\"ParamsMask\"=dword:00000001\n"
        << "\"TracePath\"=\"" << dir_.path().string() << "/\"\n";
    // Closing flushes trace.reg before the reload reads it.
    out.close();
    setenv("CORVANE_REGISTRY", reg.c_str(), 1);
    // The reload must come after setenv, or the trace would keep its old settings.
    CvBase::RescueTrace().Reload();
}

TraceCapture::~TraceCapture() {
    if (had_registry_)
        setenv("CORVANE_REGISTRY", previous_registry_.c_str(), 1);
    else
        unsetenv("CORVANE_REGISTRY");
    // Reloading after the restore returns later traces to the earlier settings before dir_ and the
    // log are deleted.
    CvBase::RescueTrace().Reload();
}

std::vector<std::wstring> TraceCapture::lines() const {
    // Lines end with CR LF; a text may hold a bare LF of its own.
    const bytes_t log = read_bytes(dir_ / "CvRescue.log");
    const std::string text(log.begin(), log.end());
    std::vector<std::wstring> result;
    std::size_t start = 0;
    // A trailing piece without CR LF is dropped. For example, "a\r\nb\nc\r\nd" gives "a" and
    // "b\nc" but not "d".
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        result.push_back(platform::from_utf8(text.substr(start, end - start)));
    return result;
}

bool TraceCapture::contains(const std::wstring& line) const {
    // Each call rereads the whole log from disk.
    for (const auto& candidate : lines())
        if (candidate == line)
            return true;
    return false;
}

std::vector<std::wstring> TraceCapture::starting_with(const std::wstring& prefix) const {
    std::vector<std::wstring> result;
    // When the line is shorter than the prefix, compare sees the whole line, which then never
    // equals the prefix.
    for (const auto& line : lines())
        if (line.compare(0, prefix.size(), prefix) == 0)
            result.push_back(line);
    return result;
}

void TraceCapture::clear() {
    // The temporary stream truncates the file, or creates it, and closes at the end of the
    // statement.
    std::ofstream(dir_ / "CvRescue.log", std::ios::trunc);
}

} // namespace rescue_test
