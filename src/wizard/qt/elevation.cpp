/*
 * Relaunches the program as root through pkexec when it is not already root, and carries a fixed
 * list of environment variables across. ElevateIfNeeded decides whether to elevate and finds the
 * executable's own path. Elevate locates pkexec; BuildCommand adds an option and a NAME=value
 * argument for each set variable; RunAndWait spawns the child and waits for it; the exit status
 * becomes a Result. ApplyPassedEnvironment reads such leading pairs back into the environment and
 * returns the remaining arguments.
 */
#include "wizard/qt/elevation.h"

#include "platform/last_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace elevation {
namespace {

// pkexec's statuses for a dismissed dialog and for a refused or failed authorisation.
constexpr int PkexecDismissed = 126;
constexpr int PkexecNotAuthorized = 127;

std::optional<std::string> Environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string SelfPath() {
    char path[PATH_MAX];
    // One byte is held back, and the string is built from the returned length, because readlink
    // adds no terminating zero.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

bool IsPassed(const std::string& name) {
    const auto& names = PassedVariables();
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

const std::vector<std::string>& PassedVariables() {
    static const std::vector<std::string> names{"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                                "CORVANE_REGISTRY"};
    return names;
}

std::vector<std::string>
BuildCommand(const std::string& pkexec, const std::string& program,
             const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    std::vector<std::string> command{pkexec, program};
    for (const auto& name : PassedVariables()) {
        // Only variables present in the looked-up environment are passed, and an empty value still
        // counts. With only DISPLAY=":0" set, the command is pkexec, program, EnvironmentOption,
        // "DISPLAY=:0".
        if (const auto value = lookup(name)) {
            command.push_back(EnvironmentOption);
            command.push_back(name + "=" + *value);
        }
    }
    return command;
}

std::vector<std::string> ApplyPassedEnvironment(const std::vector<std::string>& arguments) {
    std::size_t i = 0;
    // Only pairs at the very front are taken; parsing stops at the first argument that is not the
    // option.
    while (i + 1 < arguments.size() && arguments[i] == EnvironmentOption) {
        const std::string& pair = arguments[i + 1];
        const auto equals = pair.find('=');
        // A pair with no '=', an empty name, or a name outside PassedVariables is skipped, but it
        // is still consumed with its option.
        if (equals != std::string::npos && equals > 0 && IsPassed(pair.substr(0, equals))) {
            ::setenv(pair.substr(0, equals).c_str(), pair.c_str() + equals + 1, 1);
        }
        i += 2;
    }
    return std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
}

std::optional<std::string> FindPkexec(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<int> RunAndWait(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // posix_spawn returns its error instead of setting errno; storing it in errno lets Elevate
    // convert errno the same way it does for a wait failure.
    const int spawned = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        errno = spawned;
        return std::nullopt;
    }
    int status = 0;
    // Retries when a signal interrupts the wait; any other failure leaves errno for the caller.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // A child ended by a signal reports 128 plus the signal number, so signal 9 gives 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

Result ElevateIfNeeded() {
    const auto skip = Environment("CORVANE_NO_ELEVATE");
    // CORVANE_NO_ELEVATE skips elevation only when its value is exactly "1".
    if (::geteuid() == 0 || (skip && *skip == "1")) {
        return {Outcome::NotNeeded, 0, 0};
    }
    const std::string self = SelfPath();
    if (self.empty()) {
        // An empty path means readlink failed, and its errno is carried as a Win32 code.
        return {Outcome::Failed, 0, platform::win32_from_errno(errno)};
    }
    // The first of these paths that is executable is used.
    return Elevate({"/usr/bin/pkexec", "/bin/pkexec"}, self);
}

Result Elevate(const std::vector<std::string>& pkexecCandidates, const std::string& program) {
    const auto pkexec = FindPkexec(pkexecCandidates);
    if (!pkexec) {
        return {Outcome::NoPkexec, 0, 0};
    }
    const auto status = RunAndWait(BuildCommand(*pkexec, program, Environment));
    if (!status) {
        return {Outcome::Failed, 0, platform::win32_from_errno(errno)};
    }
    // Both statuses count as Refused. Every other status, including the relaunched program's own
    // failures, is reported as Ran with that status.
    if (*status == PkexecDismissed || *status == PkexecNotAuthorized) {
        return {Outcome::Refused, *status, 0};
    }
    return {Outcome::Ran, *status, 0};
}

} // namespace elevation
