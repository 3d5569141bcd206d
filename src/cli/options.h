// The command line of corvane-rescue.
//
//   corvane-rescue --kind KIND [--config FILE] (--folder DIR | --device DEV)
//   corvane-rescue --list | --help | --version
//
// KIND is bios, uefi or uefi-noconfig (or 0, 1, 2). Options take their value as the next
// argument or after "=".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cli {

enum class Action { Run, List, Help, Version };

struct Options {
    Action action = Action::Run;
    std::int32_t kind = 0;
    std::optional<std::string> config;
    std::optional<std::string> folder;
    std::optional<std::string> device;
};

// What is wrong with a command line: a string resource (a format when `argument` is used).
struct UsageError {
    unsigned message = 0;
    std::string argument;
};

// The arguments after the program name.
std::variant<Options, UsageError> ParseOptions(const std::vector<std::string>& arguments);

} // namespace cli
