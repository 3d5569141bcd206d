// Helpers shared by the rescue library tests: temporary folders, files, external tools,
// the captured trace and the errors raised.
#pragma once
#include "base/cv_error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace rescue_test {

using bytes_t = std::vector<std::uint8_t>;

// A fresh private folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

bytes_t read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const bytes_t& data);
// Deterministic non-repeating content of the given size.
bytes_t pattern(std::size_t size, unsigned seed);
std::wstring wide(const std::filesystem::path& path);

struct CommandResult {
    int status = -1;
    std::string output; // standard output and error together
};
// Runs a shell command line (arguments are made by the tests, never from outside input).
CommandResult run(const std::string& command);

// The error a call raises; fails the test when it raises nothing.
struct Raised {
    bool raised = false;
    DWORD code = 0;
    std::wstring function;
    std::wstring dump;
};
Raised raised_by(const std::function<void()>& call);

// The "CvRescue" trace, switched on into a private log for the life of the object: all levels,
// file sink only. lines() returns the lines written since construction (or the last clear()).
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    std::vector<std::wstring> lines() const;
    bool contains(const std::wstring& line) const;
    // Lines that start with the given text.
    std::vector<std::wstring> starting_with(const std::wstring& prefix) const;
    void clear();

private:
    TempDir dir_;
    std::string previous_registry_;
    bool had_registry_ = false;
};

} // namespace rescue_test
