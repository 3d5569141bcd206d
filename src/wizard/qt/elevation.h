// Running the wizard as root: it lists and writes whole drives.
//
// Started by another user, the wizard starts itself again through pkexec (polkit asks for an
// administrator's password; the policy file in packaging/ allows exactly this program) and
// ends with that copy's exit status. pkexec hands the program a clean environment, so the copy
// gets the few variables it needs to reach the user's display as "--corvane-env NAME=VALUE"
// arguments, and takes only those names from them. CORVANE_NO_ELEVATE=1 skips all this (tests,
// and users who want to make image files only).
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace elevation {

// The variables passed to the root copy, in this order.
const std::vector<std::string>& PassedVariables();
inline constexpr char EnvironmentOption[] = "--corvane-env";

// The pkexec command line: pkexec, the program, one "--corvane-env NAME=VALUE" pair per passed
// variable that `lookup` finds (unset ones are left out). No other argument is passed: the
// wizard takes none, and a root program must not take options from an unprivileged caller.
std::vector<std::string>
BuildCommand(const std::string& pkexec, const std::string& program,
             const std::function<std::optional<std::string>(const std::string&)>& lookup);

// Sets the variables given by leading "--corvane-env NAME=VALUE" pairs whose names are passed
// variables; other names and malformed pairs are dropped. Returns the arguments after the pairs.
std::vector<std::string> ApplyPassedEnvironment(const std::vector<std::string>& arguments);

enum class Outcome {
    NotNeeded, // root already, or skipped by CORVANE_NO_ELEVATE=1: run the wizard here
    Ran,       // the root copy ran and ended with exitCode
    NoPkexec,  // pkexec is not installed
    Refused,   // authentication was cancelled or refused (pkexec 126/127)
    Failed,    // pkexec could not be started: error is a Win32 code
};
struct Result {
    Outcome outcome = Outcome::NotNeeded;
    int exitCode = 0;
    unsigned long error = 0;
};

// Decides and, when needed, runs the root copy and waits for it.
Result ElevateIfNeeded();
// The part after the decision: runs `program` through the first pkexec of `pkexecCandidates`
// with the passed variables of this process and waits for it.
Result Elevate(const std::vector<std::string>& pkexecCandidates, const std::string& program);

// The pkexec to use: the first executable of `candidates`, or nothing.
std::optional<std::string> FindPkexec(const std::vector<std::string>& candidates);

// Runs `command` (command[0] an absolute path) and waits: its exit status, 128 + signal when
// killed; nothing when it could not be started (errno kept).
std::optional<int> RunAndWait(const std::vector<std::string>& command);

} // namespace elevation
