// Starting the wizard again through pkexec: the command line it builds, the variables the root
// copy takes from it, and how pkexec's answers are read (a script stands in for pkexec).
#include "wizard/qt/elevation.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sys/stat.h>

namespace {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(ElevationTest, CommandPassesOnlyTheDisplayVariablesThatAreSet) {
    const std::map<std::string, std::string> environment{{"DISPLAY", ":1"},
                                                         {"XAUTHORITY", "/home/u/.Xauthority"},
                                                         {"LD_PRELOAD", "/home/u/x.so"},
                                                         {"XDG_RUNTIME_DIR", "/run/user/1000"}};
    // The environment lookup is injected, so the test decides which variables exist.
    const auto command = elevation::BuildCommand("/usr/bin/pkexec", "/opt/c/corvane-rescue-wizard",
                                                 [&](const std::string& name) -> std::optional<std::string> {
                                                     const auto found = environment.find(name);
                                                     if (found == environment.end()) {
                                                         return std::nullopt;
                                                     }
                                                     return found->second;
                                                 });
    // LD_PRELOAD is dropped; the set display variables follow the program path, each as a
    // --corvane-env pair, in this order.
    EXPECT_EQ(command,
              (std::vector<std::string>{"/usr/bin/pkexec", "/opt/c/corvane-rescue-wizard", "--corvane-env",
                                        "DISPLAY=:1", "--corvane-env", "XAUTHORITY=/home/u/.Xauthority",
                                        "--corvane-env", "XDG_RUNTIME_DIR=/run/user/1000"}));
}

TEST(ElevationTest, RootCopyTakesOnlyPassedVariables) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv registry("CORVANE_REGISTRY", std::nullopt);
    ScopedEnv plugins("QT_PLUGIN_PATH", std::nullopt);
    // Pairs are read from the start: QT_PLUGIN_PATH is not taken, no-equals is skipped, the value
    // is split at the first '=', and reading stops at left, so the later DISPLAY pair stays in the
    // rest.
    const auto rest = elevation::ApplyPassedEnvironment(
        {"--corvane-env", "DISPLAY=:0", "--corvane-env", "QT_PLUGIN_PATH=/home/u/plugins", "--corvane-env",
         "WAYLAND_DISPLAY=wayland-0", "--corvane-env", "no-equals", "--corvane-env",
         "CORVANE_REGISTRY=/a=b.reg", "left", "--corvane-env", "DISPLAY=:9"});
    EXPECT_STREQ(std::getenv("DISPLAY"), ":0");
    EXPECT_STREQ(std::getenv("WAYLAND_DISPLAY"), "wayland-0");
    EXPECT_STREQ(std::getenv("CORVANE_REGISTRY"), "/a=b.reg");
    EXPECT_EQ(std::getenv("QT_PLUGIN_PATH"), nullptr) << "only the display variables pass";
    EXPECT_EQ(rest, (std::vector<std::string>{"left", "--corvane-env", "DISPLAY=:9"}));
}

class FakePkexecTest : public ::testing::Test {
protected:
    // A pkexec that writes its arguments to a file and ends with `status`.
    std::string Pkexec(int status) {
        // The script records its arguments one per line in dir/arguments.
        const std::string path = dir / "pkexec";
        WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "arguments") + "'\nexit " +
                            std::to_string(status) + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    TempDir dir;
    ScopedEnv display{"DISPLAY", ":5"};
    // Only DISPLAY is set, so the expected arguments hold just that one pair.
    ScopedEnv xauthority{"XAUTHORITY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
    ScopedEnv registry{"CORVANE_REGISTRY", std::nullopt};
};

TEST_F(FakePkexecTest, TheRootCopysStatusIsTheResult) {
    // Candidates are tried in order and the missing first one is skipped; a nonzero status from
    // the root copy counts as Ran with that code, not as a failure.
    const auto result = elevation::Elevate({dir / "missing", Pkexec(3)}, "/opt/c/wizard");
    EXPECT_EQ(result.outcome, elevation::Outcome::Ran);
    EXPECT_EQ(result.exitCode, 3);
    // The wizard path comes first, followed by the passed variables.
    EXPECT_EQ(ReadFile(dir / "arguments"), "/opt/c/wizard\n--corvane-env\nDISPLAY=:5\n");
}

TEST_F(FakePkexecTest, DismissedOrRefusedAuthenticationIsRefused) {
    // Exit statuses 126 and 127 are read as Refused rather than as the root copy's status.
    for (const int status : {126, 127}) {
        const auto result = elevation::Elevate({Pkexec(status)}, "/opt/c/wizard");
        EXPECT_EQ(result.outcome, elevation::Outcome::Refused) << status;
    }
}

TEST_F(FakePkexecTest, NoPkexecIsSaidSo) {
    EXPECT_EQ(elevation::Elevate({dir / "missing"}, "/opt/c/wizard").outcome, elevation::Outcome::NoPkexec);
    // The file exists but lacks the execute bit, which also counts as NoPkexec.
    WriteFile(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_EQ(elevation::Elevate({dir / "not-executable"}, "/opt/c/wizard").outcome,
              elevation::Outcome::NoPkexec);
}

TEST_F(FakePkexecTest, AKilledChildIsReportedWithItsSignal) {
    const std::string path = dir / "killed";
    WriteFile(path, "#!/bin/sh\nkill -TERM $$\n");
    ::chmod(path.c_str(), 0755);
    // A child killed by a signal reports 128 plus the signal number, 143 for SIGTERM; a path that
    // cannot be run gives nullopt.
    EXPECT_EQ(elevation::RunAndWait({path}), 128 + 15);
    EXPECT_EQ(elevation::RunAndWait({dir / "absent"}), std::nullopt);
}

TEST(ElevationTest, SkippedWhenAskedOrAlreadyRoot) {
    // With CORVANE_NO_ELEVATE set the result is NotNeeded.
    ScopedEnv skip("CORVANE_NO_ELEVATE", "1");
    EXPECT_EQ(elevation::ElevateIfNeeded().outcome, elevation::Outcome::NotNeeded);
}

} // namespace
