/*
 * Turns the argument list into either an Options value or a UsageError naming a message resource
 * and the offending argument. Each argument is tried first as a whole-word flag, then by its part
 * before '=' as a valued option, whose value follows '=' or is the next argument; repeats and
 * unknown names are refused at once. After the loop, help outranks version, which outranks list;
 * otherwise a valid kind and exactly one of --folder or --device are required.
 */
#include "cli/options.h"

#include "compose/iso_builder.h"
#include "wizard/resource_ids.h"

#include <map>

namespace cli {
namespace {

// Accepts only these exact, case-sensitive names and digits; "BIOS" or "3" gives nullopt.
std::optional<std::int32_t> ParseKind(const std::string& text) {
    static const std::map<std::string, std::int32_t> kinds = {
        {"bios", BiosImage},
        {"0", BiosImage},
        {"uefi", UefiImage},
        {"1", UefiImage},
        {"uefi-noconfig", UefiImageNoConfig},
        {"2", UefiImageNoConfig},
    };
    const auto found = kinds.find(text);
    if (found == kinds.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace

std::variant<Options, UsageError> ParseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool list = false, help = false, version = false;
    std::optional<std::string> kind;
    // These pointers lead into locals and `options`, so a match writes straight into the field it
    // names.
    std::map<std::string, std::optional<std::string>*> valued = {{"--kind", &kind},
                                                                 {"--config", &options.config},
                                                                 {"--folder", &options.folder},
                                                                 {"--device", &options.device}};
    std::map<std::string, bool*> flags = {{"--list", &list}, {"--help", &help}, {"--version", &version}};
    std::vector<std::string> given;

    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);

        // Flags match only the whole argument, so "--list=x" misses here and is then refused as
        // unknown, since --list is not a valued name.
        if (const auto flag = flags.find(argument); flag != flags.end()) {
            if (*flag->second) {
                return UsageError{IDS_CLI_DUPLICATE_OPTION, argument};
            }
            *flag->second = true;
            given.push_back(argument);
            continue;
        }
        const auto option = valued.find(name);
        // A positional word such as "foo" is refused here, as is an argument starting with '=',
        // whose name is empty.
        if (option == valued.end() || name.empty()) {
            return UsageError{IDS_CLI_UNKNOWN_OPTION, argument};
        }
        if (option->second->has_value()) {
            return UsageError{IDS_CLI_DUPLICATE_OPTION, name};
        }
        // "--folder=" stores an empty value; without '=' the next argument is taken whatever it
        // is, so "--folder --list" stores "--list" as the folder.
        if (equals != std::string::npos) {
            *option->second = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            *option->second = arguments[++i];
        } else {
            return UsageError{IDS_CLI_MISSING_VALUE, name};
        }
        given.push_back(name);
    }

    if (help) {
        options.action = Action::Help;
        return options;
    }
    if (version) {
        options.action = Action::Version;
        return options;
    }
    if (list) {
        // `given` holds one entry per flag or option, so --list together with anything else, even
        // --kind, is refused.
        if (given.size() != 1) {
            return UsageError{IDS_CLI_LIST_ALONE, "--list"};
        }
        options.action = Action::List;
        return options;
    }
    if (!kind) {
        return UsageError{IDS_CLI_NEED_KIND, {}};
    }
    const auto parsed = ParseKind(*kind);
    if (!parsed) {
        return UsageError{IDS_CLI_BAD_KIND, *kind};
    }
    options.kind = *parsed;
    // Refused when both targets are given or neither is.
    if (options.folder.has_value() == options.device.has_value()) {
        return UsageError{IDS_CLI_ONE_TARGET, {}};
    }
    if (options.kind == UefiImageNoConfig && options.config) {
        return UsageError{IDS_CLI_CONFIG_NOT_USED, {}};
    }
    return options;
}

} // namespace cli
