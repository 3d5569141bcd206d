/*
 * Builds one DiskInfo per block device from sysfs under the configured sys root. ProbeDisks walks
 * <sys>/block in name order. ProbeFolder reads size, block size, flags, loop backing file, slaves,
 * holders and partitions, then hands the canonical folder to Classify, which sets enumerator,
 * vendor, model, hardware ID and removal policy from the device folder and the bus path above it.
 * Attributes are read through ReadAttribute, and filesystem calls use error_code overloads, so
 * missing files give empty strings or 0 instead of exceptions. ResolveDevnum and ResolveBlockName
 * scan the same tree to map a device number or kernel name back to a disk and optional partition.
 */
#include "usb/sysfs_probe.h"

#include "usb/system_roots.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace usb {
namespace {

// The names are sorted, which gives callers a stable order. A folder that cannot be opened, or an
// error partway through, returns the names gathered so far, possibly none.
std::vector<std::string> ListNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only the leading decimal digits count: "12abc" gives 12, and an empty or unreadable attribute
// gives 0.
std::uint64_t ReadNumber(const fs::path& path) {
    const std::string text = ReadAttribute(path.string());
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// When resolution fails the path comes back unchanged, so callers still read through the link.
fs::path Canonical(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    return ec ? path : resolved;
}

// Returns the last component of the link's target, e.g. a driver link gives "usb-storage". It is
// empty when the path is not a link or cannot be read.
std::string LinkName(const fs::path& link) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// The back is trimmed first, so an all-blank string is already empty when the front scan starts.
std::string Trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    return text.substr(start);
}

// Windows hardware IDs pad vendor, model and revision with '_' to fixed widths.
std::string IdField(const std::string& text, std::size_t width) {
    // Truncates to the width, turns blanks into '_' and pads with '_': ("SanDisk", 8) gives
    // "SanDisk_".
    std::string field = text.substr(0, width);
    for (char& c : field)
        if (c == ' ')
            c = '_';
    field.resize(width, '_');
    return field;
}

std::string JoinName(const std::string& vendor, const std::string& model) {
    // A vendor of "ATA" is dropped and the model stands alone. ("Kingston", "DataTraveler") gives
    // "Kingston DataTraveler", and ("", "X") gives "X".
    if (vendor.empty() || vendor == "ATA")
        return model;
    if (model.empty())
        return vendor;
    return vendor + " " + model;
}

// The leading letters of a kernel name, upper-cased: "dm-0" -> "DM", "zram0" -> "ZRAM".
std::string KindOf(const std::string& name) {
    std::string kind;
    for (char c : name) {
        if (!std::isalpha(static_cast<unsigned char>(c)))
            break;
        kind += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // A name with no leading letter, such as one starting with a digit, gets "BLOCK".
    return kind.empty() ? std::string("BLOCK") : kind;
}

// What the upward walk from a disk found: the storage driver's name, and the USB device folder
// when the interface's parent has idVendor.
struct Attachment {
    std::string usbDriver; // "usb-storage", "uas" or empty
    fs::path usbDevice;    // folder with idVendor
};

// Walks up the disk's canonical ancestors, stopping at sysRoot or the filesystem root. The first
// folder whose driver link is usb-storage or uas is the storage interface. A folder with idVendor
// reached before that means a USB device without a storage driver, and the result is empty.
Attachment FindUsbAttachment(const fs::path& diskFolder, const fs::path& sysRoot) {
    Attachment found;
    for (fs::path dir = diskFolder.parent_path(); !dir.empty() && dir != sysRoot && dir != dir.root_path();
         dir = dir.parent_path()) {
        const std::string driver = LinkName(dir / "driver");
        if (driver == "usb-storage" || driver == "uas") {
            found.usbDriver = driver;
            if (Exists(dir.parent_path() / "idVendor"))
                found.usbDevice = dir.parent_path();
            return found;
        }
        if (Exists(dir / "idVendor"))
            return found; // a USB device reached without a storage interface
    }
    return found;
}

// The branches are tried in order (loop, mmcblk, nvme, SCSI attributes, virtio, anything else),
// and the first match sets the identity fields.
void Classify(DiskInfo& disk, const fs::path& diskFolder, const fs::path& sysRoot) {
    const fs::path device = diskFolder / "device";
    std::string revision;

    if (disk.isLoop) {
        // A loop counts as writable only when it is not read-only and has a backing file; a
        // detached loop has no backing file.
        const bool writable = !disk.readOnly && !disk.loopBackingFile.empty();
        disk.enumerator = "SCSI";
        disk.vendor = "Linux";
        // Only a loop over a writable file is a virtual disk; the model carries the marker that
        // the virtual-disk test looks for.
        disk.model = writable ? "Virtual Loop" : "Read-Only Loop";
        disk.friendlyName = JoinName(disk.vendor, disk.model);
    } else if (disk.name.rfind("mmcblk", 0) == 0) {
        const std::string type = ReadAttribute((device / "type").string());
        disk.enumerator = "SD";
        disk.vendor = type.empty() ? std::string("MMC") : type;
        disk.model = ReadAttribute((device / "name").string());
        disk.friendlyName = JoinName(disk.vendor, disk.model);
        // Cards in a slot can be pulled; soldered eMMC cannot.
        if (type == "SD")
            disk.removableMedia = true;
    } else if (disk.name.rfind("nvme", 0) == 0) {
        disk.enumerator = "SCSI";
        disk.vendor = "NVMe";
        disk.model = ReadAttribute((device / "model").string());
        revision = ReadAttribute((device / "firmware_rev").string());
        disk.friendlyName = disk.model.empty() ? std::string("NVMe Disk") : disk.model;
    } else if (Exists(device / "vendor") && Exists(device / "type")) {
        // SCSI disk (ATA, SAS, USB): peripheral types 0 disk, 7 optical memory, 14 RBC.
        const std::string type = ReadAttribute((device / "type").string());
        disk.vendor = ReadAttribute((device / "vendor").string());
        disk.model = ReadAttribute((device / "model").string());
        revision = ReadAttribute((device / "rev").string());
        disk.friendlyName = JoinName(disk.vendor, disk.model);
        // SCSI peripheral types other than 0, 7 and 14 become "CDROM", whatever bus carries them.
        if (type != "0" && type != "7" && type != "14") {
            disk.enumerator = "CDROM";
        } else {
            const Attachment usb = FindUsbAttachment(diskFolder, sysRoot);
            if (usb.usbDriver == "usb-storage")
                disk.enumerator = "USBSTOR";
            else if (usb.usbDriver == "uas")
                disk.enumerator = "UASPSTOR";
            else
                disk.enumerator = "SCSI";
            // This stays empty when the walk found a storage driver but no parent folder with
            // idVendor.
            disk.usbDevicePath = usb.usbDevice.string();
        }
    } else if (disk.name.rfind("vd", 0) == 0 && Exists(device)) {
        disk.enumerator = "SCSI";
        disk.vendor = "Virtio";
        disk.model = "Block Device";
        disk.friendlyName = JoinName(disk.vendor, disk.model);
    } else {
        disk.enumerator = KindOf(disk.name);
        disk.friendlyName = disk.name;
    }

    // Example: enumerator "USBSTOR", vendor "SanDisk", model "Cruzer Blade" and revision "1.00"
    // give "USBSTOR\DiskSanDisk_Cruzer_Blade____1.00".
    disk.hardwareId =
        disk.enumerator + "\\Disk" + IdField(disk.vendor, 8) + IdField(disk.model, 16) + IdField(revision, 4);
    // Other disks keep the default policy from DiskInfo.
    if (!disk.usbDevicePath.empty() || disk.removableMedia)
        disk.removalPolicy = REMOVAL_POLICY_SURPRISE;
}

// Returns nullopt unless <sys>/block/<name>/dev exists, which skips stray entries in that folder.
std::optional<DiskInfo> ProbeFolder(const std::string& name, const fs::path& sysRoot) {
    const fs::path link = sysRoot / "block" / name;
    if (!Exists(link / "dev"))
        return std::nullopt;
    // The canonical folder sits in the real device tree, so the parent walk in FindUsbAttachment
    // can reach the bus devices above the disk.
    const fs::path folder = Canonical(link);

    DiskInfo disk;
    disk.name = name;
    disk.devnum = ReadAttribute((folder / "dev").string());
    disk.diskSeq = ReadNumber(folder / "diskseq");
    // The sysfs size is always in 512-byte sectors, whatever the logical block size: 30031872
    // gives 15376318464 bytes.
    disk.size = ReadNumber(folder / "size") * 512;
    const std::uint64_t blockSize = ReadNumber(folder / "queue" / "logical_block_size");
    // A value outside 512..65536, including 0 from an unreadable attribute, falls back to 512.
    disk.logicalBlockSize = blockSize >= 512 && blockSize <= 65536 ? static_cast<unsigned>(blockSize) : 512;
    disk.removableAttr = ReadAttribute((folder / "removable").string()) == "1";
    // Starts from the kernel flag; Classify may also set it for SD cards.
    disk.removableMedia = disk.removableAttr;
    disk.readOnly = ReadAttribute((folder / "ro").string()) == "1";
    disk.hidden = ReadAttribute((folder / "hidden").string()) == "1";
    // A disk is a loop only when the name prefix matches and the loop folder exists.
    disk.isLoop = name.rfind("loop", 0) == 0 && Exists(folder / "loop");
    if (disk.isLoop)
        disk.loopBackingFile = ReadAttribute((folder / "loop" / "backing_file").string());
    disk.slaves = ListNames(folder / "slaves");
    disk.holders = ListNames(folder / "holders");

    // Partitions are the child folders that carry a "partition" attribute; queue, holders and the
    // rest are skipped.
    for (const std::string& entry : ListNames(folder)) {
        const fs::path part = folder / entry;
        if (!Exists(part / "partition"))
            continue;
        PartitionInfo info;
        info.name = entry;
        info.devnum = ReadAttribute((part / "dev").string());
        info.number = static_cast<unsigned>(ReadNumber(part / "partition"));
        info.startSector = ReadNumber(part / "start");
        info.sizeSectors = ReadNumber(part / "size");
        info.holders = ListNames(part / "holders");
        disk.partitions.push_back(std::move(info));
    }
    // Sorted by number because the name sort puts "sdb10" before "sdb2".
    std::sort(disk.partitions.begin(), disk.partitions.end(),
              [](const PartitionInfo& a, const PartitionInfo& b) { return a.number < b.number; });

    // sysRoot is canonicalized as well, so it can equal an ancestor of the canonical disk folder
    // and stop the upward walk.
    Classify(disk, folder, Canonical(sysRoot));
    return disk;
}

} // namespace

// Reads at most 4096 bytes, and gcount gives the real length, so a longer file is cut short.
// Blanks at both ends are removed.
std::string ReadAttribute(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return Trim(text);
}

// A folder that ProbeFolder rejects is simply left out.
std::vector<DiskInfo> ProbeDisks() {
    const fs::path sysRoot = Roots().sys;
    std::vector<DiskInfo> disks;
    for (const std::string& name : ListNames(sysRoot / "block"))
        if (auto disk = ProbeFolder(name, sysRoot))
            disks.push_back(std::move(*disk));
    return disks;
}

// Rejects names that could point outside <sys>/block: empty, containing '/', "." or "..".
std::optional<DiskInfo> ProbeDisk(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    return ProbeFolder(name, Roots().sys);
}

// Empty is refused because an unreadable dev attribute also reads as empty and would match. Each
// disk's own number is checked before its partitions, and the first match wins.
std::optional<BlockRef> ResolveDevnum(const std::string& devnum) {
    if (devnum.empty())
        return std::nullopt;
    const fs::path sysRoot = Roots().sys;
    for (const std::string& name : ListNames(sysRoot / "block")) {
        const fs::path folder = Canonical(sysRoot / "block" / name);
        if (ReadAttribute((folder / "dev").string()) == devnum)
            return BlockRef{name, {}};
        for (const std::string& entry : ListNames(folder))
            if (Exists(folder / entry / "partition") &&
                ReadAttribute((folder / entry / "dev").string()) == devnum)
                return BlockRef{name, entry};
    }
    return std::nullopt;
}

// Whole-disk names are tried first, then the partition folders under each disk in name order.
std::optional<BlockRef> ResolveBlockName(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    const fs::path sysRoot = Roots().sys;
    if (Exists(sysRoot / "block" / name / "dev"))
        return BlockRef{name, {}};
    for (const std::string& disk : ListNames(sysRoot / "block"))
        if (Exists(sysRoot / "block" / disk / name / "partition"))
            return BlockRef{disk, name};
    return std::nullopt;
}

} // namespace usb
