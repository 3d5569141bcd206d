// corvane-rescue: the rescue job from the command line, for scripts and machines without a
// desktop. Exit status 0 done, 1 failed, 2 wrong command line.
#pragma once
#include <string>
#include <vector>

namespace cli {

inline constexpr int ExitDone = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// Runs one command (the arguments after the program name). The caller has applied the
// product language to the calling thread, which receives the job's reports.
int RunCommand(const std::vector<std::string>& arguments);

} // namespace cli
