// corvane-rescue as a process: options, exit status, messages on stdout and stderr in the
// product language, and the trace a failed run leaves. The program under test is the test build
// with substitute image builders (tests/wizard/substitutes).
#include "base/cv_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wformat.h"
#include "process.h"
#include "test_support.h"
#include "wizard/resource_file.h"
#include "wizard/resource_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Path of the program under test, beside the installed files the expected strings are read from.
const std::string Program = platform::installation_folder() + "corvane-rescue-testbuild";

// A shipped string of a language, as UTF-8, with its "%s" filled when an argument is given.
std::string Shipped(const std::string& locale, unsigned id, const std::optional<std::string>& argument = {}) {
    // Reads and parses the shipped strings file on every call; at() throws for an unknown id,
    // which fails the test instead of comparing with nothing.
    const auto texts = i18n::ParseResourceTexts(
        ReadFile(platform::installation_folder() + "lang/" + locale + "/strings.txt"));
    std::string text = platform::to_utf8(texts.numbered.at(id));
    if (argument) {
        // Only the first "%s" is filled, and it must exist: find returning npos would make replace
        // throw.
        text.replace(text.find("%s"), 2, *argument);
    }
    return text;
}
std::string English(unsigned id, const std::optional<std::string>& argument = {}) {
    return Shipped("en-US", id, argument);
}

// The description as this process looks it up, in the language the fixture's environment members
// give it.
std::string Description(DWORD code) {
    return platform::to_utf8(CvBase::FormatErrorMessage(code));
}
// For example, code 29 formats as "0x0000001D" inside the English error-code line.
std::string CodeLine(DWORD code) {
    return English(IDS_CLI_ERROR_CODE, platform::nformat("0x%08X", code));
}

// A configuration file the configuration check accepts: no volumes, `extra` bytes of extra
// area, flags bit 2 (loader block) when `loaderBlock`.
std::string ConfigFile(std::uint32_t extra, bool loaderBlock) {
    // 588 header bytes plus the extra area; the total goes in again at offset 28 and the extra
    // length at 584.
    std::string data(588 + extra, '\0');
    // Little-endian 32-bit store: 588 at offset 28 becomes the bytes 4C 02 00 00.
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            data[at + i] = static_cast<char>(value >> (8 * i));
        }
    };
    std::memcpy(data.data(), "\x46\x44\x45\x48\xFD\xE0\xC0\xDE", 8);
    put32(8, 30);
    // 0x5 is 0x1 with bit 2 added.
    put32(20, loaderBlock ? 0x5 : 0x1);
    put32(28, 588 + extra);
    put32(584, extra);
    // Fills the rest of the header with each offset's low byte, so the area is not all zeros; for
    // example, byte 300 holds 44 (300 - 256).
    for (std::size_t i = 32; i < 584; ++i) {
        data[i] = static_cast<char>(i);
    }
    return data;
}

class CommandLineTest : public ::testing::Test {
protected:
    // tmp becomes the program's TMPDIR, and the registry starts with only its header line.
    void SetUp() override {
        ::mkdir((dir / "tmp").c_str(), 0700);
        Registry("");
    }

    // The machine part of the registry the program sees: `body` below the product key header.
    void Registry(const std::string& body) {
        // Each call replaces the whole file, so successive Registry or ProductLocale calls do not
        // accumulate.
        WriteFile(dir / "registry.reg", "Windows Registry Editor Version 5.00\n\n" + body);
    }
    void ProductLocale(const std::string& locale) {
        Registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\n\"ProductLocale\"=\"" + locale +
                 "\"\n");
    }

    // emplace never overwrites, so a test that put CORVANE_TEST_BUILD into `options` keeps its
    // value. Otherwise the defaults apply: the registry file, the private tmp folder, and nullopt
    // for the test-build and locale variables.
    ProcessResult Run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
        auto& environment = options.environment;
        environment.emplace("CORVANE_REGISTRY", dir / "registry.reg");
        environment.emplace("TMPDIR", dir / "tmp");
        environment.emplace("CORVANE_TEST_BUILD", std::nullopt);
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            environment.emplace(name, std::nullopt);
        }
        return testing_support::RunProcess(Program, arguments, options);
    }

    std::string Folder() const { return dir / "out"; }
    // The file name a successful run is expected to write inside Folder().
    std::string Image() const { return dir / "out/rescue.iso"; }
    void MakeFolder() const { ::mkdir(Folder().c_str(), 0755); }

    TempDir dir;
    // This process looks its expected descriptions up in en-US, as the program does with an
    // empty registry and no locale set.
    ScopedEnv registry{"CORVANE_REGISTRY", dir / "registry.reg"};
    ScopedEnv lcAll{"LC_ALL", std::nullopt};
    ScopedEnv lcMessages{"LC_MESSAGES", std::nullopt};
    ScopedEnv lang{"LANG", std::nullopt};
};

// message is the resource id of the first stderr line; argument fills its "%s".
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    unsigned message;
    std::optional<std::string> argument;
};

class UsageTest : public CommandLineTest, public ::testing::WithParamInterface<UsageCase> {};

// Every usage error gives exit code 2, the message followed by the help hint on stderr, and
// nothing on stdout.
TEST_P(UsageTest, WrongCommandLineExitsWithTwoAndSaysWhy) {
    const UsageCase& c = GetParam();
    const ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.err, English(c.message, c.argument) + "\n" + English(IDS_CLI_HELP_HINT) + "\n");
    EXPECT_EQ(result.out, "");
}

// The lambda makes each case's name the test name. MissingValue puts --kind last so no value
// follows it, and KindOutOfRange shows that the "--kind=3" form is parsed before the value is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Options, UsageTest,
    ::testing::Values(
        UsageCase{"Nothing", {}, IDS_CLI_NEED_KIND, {}},
        UsageCase{"UnknownOption", {"--bogus"}, IDS_CLI_UNKNOWN_OPTION, "--bogus"},
        UsageCase{"StrayArgument", {"--kind", "uefi", "extra"}, IDS_CLI_UNKNOWN_OPTION, "extra"},
        UsageCase{"UnknownKind", {"--kind", "floppy", "--folder", "x"}, IDS_CLI_BAD_KIND, "floppy"},
        UsageCase{"KindOutOfRange", {"--kind=3", "--folder", "x"}, IDS_CLI_BAD_KIND, "3"},
        UsageCase{"MissingValue", {"--folder", "x", "--kind"}, IDS_CLI_MISSING_VALUE, "--kind"},
        UsageCase{"TwoTargets", {"--kind", "2", "--folder", "x", "--device", "y"}, IDS_CLI_ONE_TARGET, {}},
        UsageCase{"NoTarget", {"--kind", "uefi"}, IDS_CLI_ONE_TARGET, {}},
        UsageCase{"Repeated", {"--kind", "1", "--kind", "2"}, IDS_CLI_DUPLICATE_OPTION, "--kind"},
        UsageCase{"ConfigWithoutConfigKind",
                  {"--kind", "uefi-noconfig", "--config", "a.deri", "--folder", "x"},
                  IDS_CLI_CONFIG_NOT_USED,
                  {}},
        UsageCase{"ListWithOthers", {"--list", "--kind", "1"}, IDS_CLI_LIST_ALONE, "--list"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLineTest, HelpAndVersion) {
    const ProcessResult help = Run({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, English(IDS_CLI_USAGE) + "\n");
    EXPECT_EQ(help.err, "");

    const ProcessResult version = Run({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Only the fixed prefix at position 0 is checked, so the version text itself can change.
    EXPECT_EQ(version.out.rfind("corvane-rescue ", 0), 0u);
}

// The substitute builder writes one line naming the kind and configuration; uefi-noconfig must
// reach it as kind 2 with an empty configuration.
TEST_F(CommandLineTest, ImageFileWithoutConfiguration) {
    MakeFolder();
    const ProcessResult result = Run({"--kind", "uefi-noconfig", "--folder", Folder()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Not a terminal: plain lines, the result last.
    EXPECT_EQ(result.out.rfind(English(IDS_CLI_STARTED) + "\n", 0), 0u) << result.out;
    const std::string done = English(IDS_DONE_FILE, Image()) + "\n";
    ASSERT_GE(result.out.size(), done.size());
    // The done line must be the very last thing on stdout.
    EXPECT_EQ(result.out.substr(result.out.size() - done.size()), done);
    EXPECT_EQ(ReadFile(Image()), "SUBSTITUTE ISO kind=2 config=\n");
}

TEST_F(CommandLineTest, RelativeFolderAndConfigurationBecomeFullPaths) {
    MakeFolder();
    WriteFile(dir / "pc01.deri", ConfigFile(0, false));
    // Run from the temporary folder itself.
    const std::string cwd = std::filesystem::current_path();
    // current_path is process-wide, so it is restored right after Run, before any expectation can
    // end the test early.
    std::filesystem::current_path(dir.path());
    const ProcessResult result = Run({"--kind", "uefi", "--config", "pc01.deri", "--folder", "out"});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find(English(IDS_DONE_FILE, Image())), std::string::npos) << result.out;
    // Both relative arguments come back absolute: the image lands in dir/out, and the
    // configuration is passed on as dir/pc01.deri.
    EXPECT_EQ(ReadFile(Image()), "SUBSTITUTE ISO kind=1 config=" + (dir / "pc01.deri") + "\n");
}

TEST_F(CommandLineTest, ExistingImageIsReplaced) {
    MakeFolder();
    WriteFile(Image(), "old image");
    // The trailing '/' still yields the same image path, and the old content is fully replaced.
    EXPECT_EQ(Run({"--kind", "2", "--folder", Folder() + "/"}).exitCode, 0);
    EXPECT_EQ(ReadFile(Image()), "SUBSTITUTE ISO kind=2 config=\n");
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments; // CONFIG and FOLDER are replaced
    DWORD code;
    bool refusedText; // string 140 instead of the code's description
};

class RefusalTest : public CommandLineTest, public ::testing::WithParamInterface<RefusalCase> {};

// The checks of the settings page, with its codes; nothing is built.
TEST_P(RefusalTest, FailsBeforeBuildingWithCodeAndMessage) {
    const RefusalCase& c = GetParam();
    MakeFolder();
    WriteFile(dir / "uefi.deri", ConfigFile(0, false));
    // 587 bytes, one short of the 588-byte header ConfigFile produces; this is the file the
    // InvalidConfiguration case passes.
    WriteFile(dir / "broken.deri", std::string(587, 'x'));
    std::vector<std::string> arguments;
    // A placeholder is replaced only at the start of an argument; for example, "DIR/none.deri"
    // becomes the temp path followed by "/none.deri".
    for (std::string argument : c.arguments) {
        for (const auto& [word, path] : {std::pair<std::string, std::string>{"FOLDER", Folder()},
                                         {"DIR", dir.path()},
                                         {"NOWHERE", dir / "missing"}}) {
            if (argument.rfind(word, 0) == 0) {
                argument = path + argument.substr(word.size());
            }
        }
        arguments.push_back(argument);
    }
    const ProcessResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 1);
    // refusedText swaps the description for the IDS_CONFIG_REFUSED string, but the code line still
    // shows the case's own code.
    const std::string message = c.refusedText ? English(IDS_CONFIG_REFUSED) : Description(c.code);
    EXPECT_EQ(result.err, message + "\n" + CodeLine(c.code) + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(std::filesystem::exists(Image()));
}

// MissingConfiguration expects the HRESULT form of file-not-found, while the folder cases expect
// plain codes. ConfigurationNotForBios passes a file from ConfigFile(0, false) that the bios kind
// refuses.
INSTANTIATE_TEST_SUITE_P(
    Checks, RefusalTest,
    ::testing::Values(
        RefusalCase{"EmptyFolder", {"--kind", "2", "--folder", ""}, ERROR_BAD_PATHNAME, false},
        RefusalCase{"MissingFolder", {"--kind", "2", "--folder", "NOWHERE"}, ERROR_PATH_NOT_FOUND, false},
        RefusalCase{"NoConfiguration", {"--kind", "uefi", "--folder", "FOLDER"}, ERROR_BAD_PATHNAME, false},
        RefusalCase{"MissingConfiguration",
                    {"--kind", "uefi", "--config", "DIR/none.deri", "--folder", "FOLDER"},
                    HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                    false},
        RefusalCase{"InvalidConfiguration",
                    {"--kind", "uefi", "--config", "DIR/broken.deri", "--folder", "FOLDER"},
                    ERROR_INVALID_PARAMETER,
                    false},
        RefusalCase{"ConfigurationNotForBios",
                    {"--kind", "bios", "--config", "DIR/uefi.deri", "--folder", "FOLDER"},
                    ERROR_FILE_NOT_FOUND,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// fail:29 makes the substitute build fail. stderr must then carry two lines: the IDS_FAILED line
// with ERROR_WRITE_FAULT's description, and the code line for 29.
TEST_F(CommandLineTest, FailedBuildReportsDescriptionAndCodeAndNoImage) {
    MakeFolder();
    ProcessOptions options;
    options.environment["CORVANE_TEST_BUILD"] = "fail:29";
    const ProcessResult result = Run({"--kind", "2", "--folder", Folder()}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, English(IDS_FAILED, Description(ERROR_WRITE_FAULT)) + "\n" + CodeLine(29) + "\n");
    // The partial file the build left is not offered as a result.
    EXPECT_EQ(result.out.find(Image()), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(English(IDS_DONE_FILE, "")), std::string::npos) << result.out;
}

// fault makes the build hit a processor fault; the run must still exit 1, start stderr with
// IDS_FAILED and include the code line for 0xE6060005.
TEST_F(CommandLineTest, ProcessorFaultInBuildIsAFailedRun) {
    MakeFolder();
    ProcessOptions options;
    options.environment["CORVANE_TEST_BUILD"] = "fault";
    const ProcessResult result = Run({"--kind", "2", "--folder", Folder()}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind(English(IDS_FAILED, ""), 0), 0u) << result.err;
    EXPECT_NE(result.err.find(CodeLine(0xE6060005)), std::string::npos) << result.err;
}

TEST_F(CommandLineTest, MessagesFollowTheProductLanguage) {
    // Looked up before the registry names Russian: this process keeps its first language.
    const std::string english = Description(ERROR_WRITE_FAULT);
    ProductLocale("ru-RU");
    MakeFolder();
    ProcessOptions options;
    options.environment["CORVANE_TEST_BUILD"] = "fail:29";
    const ProcessResult failed = Run({"--kind", "2", "--folder", Folder()}, options);
    EXPECT_EQ(failed.exitCode, 1);
    const std::string prefix = Shipped("ru-RU", IDS_FAILED, "");
    ASSERT_EQ(failed.err.rfind(prefix, 0), 0u) << failed.err;
    // The description comes from the Russian message table, not the English one.
    const std::string description = failed.err.substr(prefix.size(), failed.err.find('\n') - prefix.size());
    EXPECT_FALSE(description.empty());
    EXPECT_NE(description, english);
    // 29 written as 0x%08X is "0x0000001D".
    EXPECT_NE(failed.err.find(Shipped("ru-RU", IDS_CLI_ERROR_CODE, "0x0000001D")), std::string::npos);

    const ProcessResult help = Run({"--help"});
    EXPECT_EQ(help.out, Shipped("ru-RU", IDS_CLI_USAGE) + "\n");
    const ProcessResult usage = Run({"--bogus"});
    EXPECT_EQ(usage.err.rfind(Shipped("ru-RU", IDS_CLI_UNKNOWN_OPTION, "--bogus"), 0), 0u) << usage.err;

    // A product language without resources falls back to English.
    ProductLocale("de-DE");
    EXPECT_EQ(Run({"--help"}).out, English(IDS_CLI_USAGE) + "\n");
}

// A DWORD-typed ProductLocale is not taken as a language name, so the output stays English.
TEST_F(CommandLineTest, MalformedProductLocaleLeavesEnglish) {
    Registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\n\"ProductLocale\"=dword:00000419\n");
    EXPECT_EQ(Run({"--help"}).out, English(IDS_CLI_USAGE) + "\n");
}

// As root, the child is run as uid 65534 so that the root check has something to refuse.
TEST_F(CommandLineTest, DeviceTargetsNeedRoot) {
    ProcessOptions nobody;
    if (::geteuid() == 0) {
        nobody.uid = 65534;
    }
    for (const auto& arguments : {std::vector<std::string>{"--list"},
                                  std::vector<std::string>{"--kind", "2", "--device", "no-such-device"}}) {
        const ProcessResult result = Run(arguments, nobody);
        // 126 or 127 means the program could not be started as that user, so the test is skipped
        // instead of failed.
        if (result.exitCode == 127 || result.exitCode == 126) {
            GTEST_SKIP() << "cannot run the program as another user here";
        }
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, English(IDS_CLI_NEED_ROOT) + "\n");
    }
}

TEST_F(CommandLineTest, DeviceNotInTheListIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    // A working --list shows the device listing runs here before the unknown name is checked.
    const ProcessResult list = Run({"--list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    // A name no device has; never a number, which could pick a real drive.
    const ProcessResult result = Run({"--kind", "2", "--device", "no such device"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, English(IDS_CLI_DEVICE_UNKNOWN, "no such device") + "\n");
    // No image may appear in the program's TMPDIR either.
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp/rescue.iso"));
}

// Tracing is turned on through the registry file, with TracePath under dir/trace. After the failed
// run, the log must hold a CProgressPP::WriteFunc block opened by "{". A later warning line must
// carry code 0x0000001D, the builder's function name must appear, and a "}" must come after the
// warning.
TEST_F(CommandLineTest, FailedRunLeavesTraceOfTheJob) {
    Registry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace]\n"
             "\"EnableMask\"=dword:0000000f\n"
             "\"ParamsMask\"=dword:00000001\n"
             "\"TracePath\"=\"" +
             (dir / "trace") + "\"\n");
    MakeFolder();
    ProcessOptions options;
    options.environment["CORVANE_TEST_BUILD"] = "fail:29";
    EXPECT_EQ(Run({"--kind", "2", "--folder", Folder()}, options).exitCode, 1);

    const std::string trace = ReadFile(dir / "trace/CvResque.log");
    std::vector<std::string> lines;
    // Splits on CRLF; a final piece without a terminator is still kept, and npos ends the loop.
    for (std::size_t at = 0; at < trace.size();) {
        const std::size_t end = trace.find("\r\n", at);
        lines.push_back(trace.substr(at, end - at));
        at = end == std::string::npos ? trace.size() : end + 2;
    }
    // Returns lines.size() when nothing matches from `from` onward, which the ASSERT_LT checks
    // turn into a failure that prints the whole trace.
    const auto find = [&](auto predicate, std::size_t from) {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (predicate(lines[i])) {
                return i;
            }
        }
        return lines.size();
    };
    const std::size_t name = find([](const std::string& l) { return l == "CProgressPP::WriteFunc"; }, 0);
    ASSERT_LT(name, lines.size()) << trace;
    ASSERT_LT(name + 1, lines.size());
    EXPECT_EQ(lines[name + 1], "{");
    const std::size_t dump = find(
        [](const std::string& l) {
            return l.rfind("W> ", 0) == 0 && l.find("Code: 0x0000001D") != std::string::npos;
        },
        name);
    ASSERT_LT(dump, lines.size()) << trace;
    EXPECT_NE(trace.find("Function: CSubstituteBuilder::Build"), std::string::npos) << trace;
    EXPECT_LT(find([](const std::string& l) { return l == "}"; }, dump), lines.size()) << trace;
}

} // namespace
