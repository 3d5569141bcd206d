// Runs a program as a child process with extra environment and captures its output.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int exitCode = -1; // -1: did not exit normally
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables to set (a value) or remove (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> environment;
    // Run as this user id (the caller must be root); nullopt keeps the caller's.
    std::optional<unsigned> uid;
};

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const ProcessOptions& options = {});

} // namespace testing_support
