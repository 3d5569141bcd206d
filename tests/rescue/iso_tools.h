// Real ISO tools as judges of mastered images: xorriso reports the El Torito catalogue,
// isoinfo lists the ISO 9660 and Joliet trees; the volume descriptors are read byte by byte.
#pragma once
#include "support.h"

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace rescue_test {

struct ElToritoEntry {
    std::string platform;  // "BIOS", "UEFI", ... as xorriso names it
    std::string emulation; // "none", "fd1.44", ...
    unsigned load_size = 0;
    std::uint64_t lba = 0;    // 2048-byte block of the boot image
    std::uint64_t blocks = 0; // size of the boot image in 2048-byte blocks, as xorriso finds it
};

struct ElToritoReport {
    CommandResult result;
    std::string volume_id;
    std::vector<ElToritoEntry> entries;
};

// xorriso -indev <iso> -report_el_torito plain.
inline ElToritoReport el_torito_report(const std::filesystem::path& iso) {
    ElToritoReport report;
    report.result = run("xorriso -indev '" + iso.string() + "' -report_el_torito plain");
    std::istringstream lines(report.result.output);
    const std::regex volume(R"(^Volume id\s*:\s*'(.*)'\s*$)");
    const std::regex image(
        R"(^El Torito boot img :\s+(\d+)\s+(\S+)\s+\S+\s+(\S+)\s+\S+\s+\S+\s+(\d+)\s+(\d+)\s*$)");
    const std::regex blocks(R"(^El Torito img blks :\s+(\d+)\s+(\d+)\s*$)");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, volume)) {
            report.volume_id = match[1];
        } else if (std::regex_match(line, match, image)) {
            ElToritoEntry entry;
            entry.platform = match[2];
            entry.emulation = match[3];
            entry.load_size = unsigned(std::stoul(match[4]));
            entry.lba = std::stoull(match[5]);
            report.entries.push_back(entry);
        } else if (std::regex_match(line, match, blocks)) {
            const std::size_t index = std::stoul(match[1]) - 1;
            if (index < report.entries.size())
                report.entries[index].blocks = std::stoull(match[2]);
        }
    }
    return report;
}

// Every name but "." and ".." in the ISO 9660 tree (isoinfo -l) or the Joliet tree (-J -l).
// `listing` receives the raw output; its status is not 0 when isoinfo fails.
inline std::vector<std::string> iso_tree_names(const std::filesystem::path& iso, bool joliet,
                                               CommandResult* listing = nullptr) {
    const CommandResult result =
        run(std::string("isoinfo ") + (joliet ? "-J " : "") + "-l -i '" + iso.string() + "'");
    if (listing)
        *listing = result;
    std::vector<std::string> names;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("]  ");
        if (at == std::string::npos)
            continue;
        std::string name = line.substr(at + 3);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (name != "." && name != "..")
            names.push_back(name);
    }
    return names;
}

// The volume descriptor of the given type (1 primary, 2 supplementary) starting at sector 16;
// null when there is none.
inline const std::uint8_t* volume_descriptor(const bytes_t& iso, std::uint8_t type) {
    for (std::size_t sector = 16; (sector + 1) * 2048 <= iso.size(); ++sector) {
        const std::uint8_t* d = iso.data() + sector * 2048;
        if (std::memcmp(d + 1, "CD001", 5) != 0 || d[0] == 255)
            return nullptr;
        if (d[0] == type)
            return d;
    }
    return nullptr;
}

// The primary volume id with its blank padding removed.
inline std::string primary_volume_id(const bytes_t& iso) {
    const std::uint8_t* d = volume_descriptor(iso, 1);
    if (!d)
        return "<none>";
    std::string id(reinterpret_cast<const char*>(d + 40), 32);
    while (!id.empty() && id.back() == ' ')
        id.pop_back();
    return id;
}

// The Joliet volume id (UCS-2 big-endian in the supplementary descriptor), trailing blanks
// removed; "<none>" without a Joliet descriptor.
inline std::u16string joliet_volume_id(const bytes_t& iso) {
    const std::uint8_t* d = volume_descriptor(iso, 2);
    if (!d || d[88] != '%' || d[89] != '/')
        return u"<none>";
    std::u16string id;
    for (int i = 0; i < 16; ++i)
        id.push_back(char16_t(d[40 + 2 * i] << 8 | d[41 + 2 * i]));
    while (!id.empty() && (id.back() == u' ' || id.back() == u'\0'))
        id.pop_back();
    return id;
}

// The volume space size of the primary descriptor, in 2048-byte blocks.
inline std::uint64_t volume_blocks(const bytes_t& iso) {
    const std::uint8_t* d = volume_descriptor(iso, 1);
    if (!d)
        return 0;
    return d[80] | d[81] << 8 | d[82] << 16 | std::uint64_t(d[83]) << 24;
}

} // namespace rescue_test
