/*
 * Reads the kernel's mount table and swap list as text, parses them into entries and ties each
 * mount to the block device it lives on. ReadMountTable and ReadActiveSwaps only read a file under
 * Roots().proc and pass the text to the parsers, so the parsers can also be fed text directly.
 * MountDevice resolves one mount by device number or by source path. MountsOfDisk matches a whole
 * table against one probed disk and its partitions. MountHolding picks the innermost mount that
 * contains a path.
 */
#include "usb/mount_table.h"

#include "usb/system_roots.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace usb {
namespace {

// A file that cannot be opened yields an empty string, which the parsers turn into an empty list
// rather than an error.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// mountinfo and swaps escape blank, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field) {
    std::string text;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                text += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// Splits on runs of whitespace. Escaped fields never contain a raw blank, so each field of a
// mountinfo or swaps line comes out whole.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

// Accepts only text that is entirely a number. "12x" stops after 2 of its 3 characters and is
// refused. Non-numeric or out-of-range text throws and is refused.
bool ToInt(const std::string& text, int& value) {
    try {
        std::size_t used = 0;
        value = std::stoi(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

} // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> mounts;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // id parent major:minor root mount-point options [optional fields...] - type source super
        const std::vector<std::string> f = Fields(line);
        // The optional fields begin at index 6 and end at a lone "-". For "25 1 8:17 /
        // /media/stick rw shared:9 - vfat /dev/sdb1 rw" the dash is at index 7, so the type is
        // field 8 and the source is field 9.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        // Drops lines that lack the six fixed fields, lack a dash, or have fewer than two fields
        // after the dash.
        if (f.size() < 7 || dash + 2 >= f.size())
            continue;
        MountEntry entry;
        if (!ToInt(f[0], entry.id) || !ToInt(f[1], entry.parent) || f[2].find(':') == std::string::npos)
            continue;
        entry.devnum = f[2];
        entry.root = Unescape(f[3]);
        entry.mountPoint = Unescape(f[4]);
        entry.fsType = f[dash + 1];
        entry.source = Unescape(f[dash + 2]);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

std::vector<MountEntry> ReadMountTable() {
    return ParseMountInfo(ReadText(Roots().proc + "/self/mountinfo"));
}

std::vector<std::string> ParseSwaps(const std::string& text) {
    std::vector<std::string> swaps;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        const std::vector<std::string> f = Fields(line);
        if (!f.empty())
            swaps.push_back(Unescape(f[0]));
    }
    return swaps;
}

std::vector<std::string> ReadActiveSwaps() {
    return ParseSwaps(ReadText(Roots().proc + "/swaps"));
}

std::optional<BlockRef> MountDevice(const MountEntry& mount) {
    // Major 0 marks devices without a block node of their own (tmpfs, btrfs subvolumes, …).
    if (mount.devnum.rfind("0:", 0) != 0)
        if (auto ref = ResolveDevnum(mount.devnum))
            return ref;
    // Reached for major-0 devices and for device numbers that ResolveDevnum could not place. Other
    // /dev sources resolve by their last path component, so "/dev/sdb1" looks up "sdb1".
    if (mount.source.rfind("/dev/", 0) == 0) {
        const std::string name = std::filesystem::path(mount.source).filename().string();
        // A device-mapper source is matched against each probed disk's dm/name attribute. A match
        // yields the disk name with the partition part left empty.
        if (mount.source.rfind("/dev/mapper/", 0) == 0) {
            for (const DiskInfo& disk : ProbeDisks())
                if (ReadAttribute(Roots().sys + "/block/" + disk.name + "/dm/name") == name)
                    return BlockRef{disk.name, {}};
            return std::nullopt;
        }
        return ResolveBlockName(name);
    }
    return std::nullopt;
}

std::vector<DiskMount> MountsOfDisk(const DiskInfo& disk, const std::vector<MountEntry>& table) {
    std::vector<DiskMount> found;
    // A mount matches a device when their device numbers are equal. A major-0 mount has no useful
    // number, so it matches when its source is exactly "/dev/<name>".
    auto match = [&](const MountEntry& m, const std::string& name, const std::string& devnum) {
        if (!devnum.empty() && m.devnum == devnum)
            return true;
        return m.devnum.rfind("0:", 0) == 0 && m.source == "/dev/" + name;
    };
    for (const MountEntry& m : table) {
        // The whole disk is tested before its partitions. The continue and the break keep each
        // mount from producing more than one result.
        if (match(m, disk.name, disk.devnum)) {
            found.push_back({m, disk.name});
            continue;
        }
        for (const PartitionInfo& part : disk.partitions)
            if (match(m, part.name, part.devnum)) {
                found.push_back({m, part.name});
                break;
            }
    }
    return found;
}

const MountEntry* MountHolding(const std::vector<MountEntry>& mounts, const std::string& path) {
    const MountEntry* best = nullptr;
    for (const MountEntry& m : mounts) {
        const std::string& mp = m.mountPoint;
        // A prefix holds the path only when it ends at a separator, so "/mnt/usb" holds
        // "/mnt/usb/a" but not "/mnt/usb2". "/" holds every path.
        const bool holds =
            mp == "/" || path == mp ||
            (path.size() > mp.size() && path.compare(0, mp.size(), mp) == 0 && path[mp.size()] == '/');
        // Later mounts over the same point hide earlier ones.
        if (holds && (!best || mp.size() >= best->mountPoint.size()))
            best = &m;
    }
    // Null comes back only when no entry holds the path, which cannot happen when the table
    // contains a "/" mount.
    return best;
}

} // namespace usb
