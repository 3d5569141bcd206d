/*
 * Builds the map of offerable drives. GetDevices lists the disks from the probe and passes each
 * visible one to Consider. Consider classifies a disk by its enumerator (Classify), its hardware
 * ID (IsVirtualDisk, DetectCardFromHardwareId) and its USB identity (GetUSBProperties), then runs
 * its elimination tests in a fixed order. A surviving disk gets a display name built from its
 * mount points, label and size, goes into the map under that name, and has its drive number passed
 * to usb::SetOffered. The map and the offers are both reset at the start of each scan.
 */
#include "usb/discovery.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "usb/drive.h"
#include "usb/drive_map.h"
#include "usb/drive_size.h"
#include "usb/hdd_score.h"
#include "usb/system_disk.h"
#include "usb/system_roots.h"

#include <cstring>
#include <filesystem>
#include <strings.h>
#include <vector>

namespace {

// Every trace line written by Consider and GetDevices is filed under this function name.
constexpr const wchar_t* FN = L"GetDevices";

// Enumerators that carry USB storage; from UAS_BOUNDARY on they carry UAS devices, before it
// (after index 0) USB card readers.
constexpr const char* usb_enumerators[] = {"USBSTOR",  "RTSUER",   "CMIUCR",    "EUCR",
                                           "UASPSTOR", "VUSBSTOR", "ETRONSTOR", "ASUSSTPT"};
// Index 0 is plain USB, indices 1 to 3 are card readers and 4 to 7 are UAS. Classify reads these
// ranges, so reordering the table changes how disks are classified.
constexpr int UAS_BOUNDARY = 4;
// Generic storage enumerators; from CARD_BOUNDARY on they are card readers.
constexpr const char* generic_enumerators[] = {"SCSI",   "SD",       "PCISTOR",  "RTSOR",    "JMCR",
                                               "JMCF",   "RIMMPTSK", "RIMSPTSK", "RIXDPTSK", "TI21SONY",
                                               "ESD7SK", "ESM7SK",   "O2MD",     "O2SD",     "VIACR"};
// Only index 0 is a plain SCSI enumerator; a match at any later index also sets isCard.
constexpr int CARD_BOUNDARY = 1;
// DetectCardFromHardwareId looks for these in the hardware ID of an SCSI disk, both as written and
// with the last character turned into '&'.
constexpr const char* card_fragments[] = {"_SD_",    "_SDHC_",      "_MMC_",    "_MS_",
                                          "_MSPro_", "_xDPicture_", "_O2Media_"};
// Indexed by UsbProperties::speed (0 to 4); Consider resets any larger value to 0 before the
// lookup.
constexpr const char* speed_names[] = {"USB", "USB 1.0", "USB 1.1", "USB 2.0", "USB 3.0"};
constexpr const char* virtual_fragments[] = {"Arsenal_________Virtual_", "KernSafeVirtual_________",
                                             "Msft____Virtual_Disk____", "Linux___Virtual_Loop____"};
// The longest display name, in bytes, that Consider lets mount-point suffixes grow to; the label
// is cut to this length first.
constexpr std::size_t MAX_NAME = 127;

// Parses hexadecimal text and keeps its low 16 bits, e.g. "0781" gives 0x0781 and "1ABCD" gives
// 0xABCD. Empty, non-hex or out-of-range text makes stoul throw, and the result is 0.
std::uint32_t Hex16(const std::string& text) {
    try {
        return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16)) & 0xFFFF;
    } catch (...) {
        return 0;
    }
}

bool FileExists(const std::string& path) {
    std::error_code ec;
    // This error_code overload makes an unreadable path read as absent instead of throwing.
    return std::filesystem::exists(path, ec);
}

// Sets the bus flags from the enumerator name, compared case-insensitively. A name in neither
// table leaves isUsb and isScsi false, which Consider treats as a drop. The name is returned for
// tracing.
std::string Classify(const usb::DiskInfo& disk, UsbProperties& props) {
    for (int i = 0; i < static_cast<int>(std::size(usb_enumerators)); ++i)
        if (strcasecmp(disk.enumerator.c_str(), usb_enumerators[i]) == 0) {
            props.isUsb = true;
            props.isCard = i >= 1 && i < UAS_BOUNDARY;
            props.isUasp = i >= UAS_BOUNDARY;
        }
    for (int i = 0; i < static_cast<int>(std::size(generic_enumerators)); ++i)
        if (strcasecmp(disk.enumerator.c_str(), generic_enumerators[i]) == 0) {
            props.isScsi = true;
            if (i >= CARD_BOUNDARY)
                props.isCard = true;
        }
    return disk.enumerator;
}

// Applies only to a disk not yet known as a card whose hardware ID starts with the first seven
// characters of the "SCSI\Disk" literal. The first fragment found, plain or with '&' as its last
// character (e.g. "_SD_" or "_SD&"), marks the disk as a card.
void DetectCardFromHardwareId(const std::string& hardwareId, UsbProperties& props) {
    if (props.isCard || hardwareId.compare(0, 7, std::string("SCSI\\Disk", 7)) != 0)
        return;
    for (const char* fragment : card_fragments) {
        // substr(0, 15) caps the pattern length; every fragment here is shorter than that, so each
        // is used whole.
        std::string text = std::string(fragment).substr(0, 15);
        if (hardwareId.find(text) == std::string::npos) {
            text.back() = '&';
            if (hardwareId.find(text) == std::string::npos)
                continue;
        }
        props.isCard = true;
        return;
    }
}

// Returns false when the device is dropped.
bool Consider(const usb::DiskInfo& disk, const std::map<std::string, std::string>& systemDisks,
              DeviceMap& map) {
    // All flags start false and the IDs start at 0; each test below reads flags set by the tests
    // before it.
    UsbProperties props;
    const std::string enumerator = Classify(disk, props);
    TraceMessage(1, FN, L"Processing '%S' device:", enumerator.c_str());
    TraceMessage(1, FN, L"  Disk: %S", disk.name.c_str());
    if (!props.isUsb && !props.isScsi) {
        TraceMessage(1, FN, L"  Disabled by policy");
        return false;
    }

    props.isVhd = IsVirtualDisk(disk.hardwareId);
    DetectCardFromHardwareId(disk.hardwareId, props);
    TraceMessage(1, FN, L"  Hardware ID: '%S'", disk.hardwareId.c_str());
    props.isRemovable = disk.removalPolicy == usb::REMOVAL_POLICY_ORDERLY ||
                        disk.removalPolicy == usb::REMOVAL_POLICY_SURPRISE;

    std::string friendlyName = disk.friendlyName;
    std::string marker;
    if (friendlyName.empty()) {
        TraceMessage(1, FN, L"No friendly name for '%S'", disk.name.c_str());
        friendlyName = "USB Storage Device (Generic)";
    } else if (!props.isVhd && !disk.usbDevicePath.empty()) {
        TraceMessage(1, FN, L"  Matched with USB device '%S'", disk.usbDevicePath.c_str());
        GetUSBProperties(disk.usbDevicePath, props);
    }

    if (props.isVhd) {
        TraceMessage(1, FN, L"Found VHD device '%S'", friendlyName.c_str());
    } else if (props.isCard && (!props.isUsb || (props.vid == 0 && props.pid == 0))) {
        TraceMessage(1, FN, L"Found card reader device '%S'", friendlyName.c_str());
    } else if (!props.isUsb && !props.isUasp && props.isRemovable) {
        TraceMessage(1, FN, L"Found non-USB removable device '%S' => Eliminated", friendlyName.c_str());
        return false;
    } else {
        std::string identity;
        if (props.vid == 0 && props.pid == 0) {
            if (!props.isUsb) {
                TraceMessage(1, FN, L"Found non-USB removable device '%S' => Eliminated",
                             friendlyName.c_str());
                return false;
            }
            identity = "????:????";
        } else {
            char text[16];
            std::snprintf(text, sizeof text, "%04X:%04X", props.vid & 0xFFFF, props.pid & 0xFFFF);
            identity = text;
        }
        // Guards the speed_names lookup against any value outside 0 to 4.
        if (props.speed >= std::size(speed_names))
            props.speed = 0;
        TraceMessage(1, FN, L"Found %s%S%s device '%S' (%S) %S", props.isUasp ? L"UAS (" : L"",
                     speed_names[props.speed], props.isUasp ? L")" : L"", friendlyName.c_str(),
                     identity.c_str(), marker.c_str());
    }

    // Finds or binds the drive number; the index is 0x80 plus the number, e.g. number 2 gives
    // 0x82.
    const int number = usb::DriveNumberOfDisk(disk, FN);
    if (number < 0)
        return false;
    const int driveIndex = DRIVE_INDEX_MIN + number;
    if (!IsMediaPresent(driveIndex)) {
        TraceMessage(1, FN, L"Device eliminated because it appears to contain no media");
        return false;
    }
    // A drive below MIN_DRIVE_SIZE (8 MiB) is dropped.
    if (GetDriveSize(driveIndex) < MIN_DRIVE_SIZE) {
        TraceMessage(4, FN, L"Device eliminated because it is smaller than %d MB", 8);
        return false;
    }
    // systemDisks maps a kernel disk name to what it holds, which is traced. A disk listed there
    // is never offered.
    if (const auto system = systemDisks.find(disk.name); system != systemDisks.end()) {
        TraceMessage(4, FN, L"Removing %S from the list: This is the %S!", disk.name.c_str(), "system disk");
        TraceMessage(1, FN, L"  It holds %S", system->second.c_str());
        return false;
    }
    std::vector<std::string> letters;
    std::string label;
    // GetDriveLabel fails only when the mount table cannot be read; the drive is then dropped.
    if (!GetDriveLabel(driveIndex, letters, label))
        return false;

    // A plain SCSI disk (not UAS, not virtual) must report an orderly or surprise removal policy.
    // If any of its partitions is mounted, the disk must also report removable media.
    if (props.isScsi && !props.isUasp && !props.isVhd) {
        if (!props.isRemovable)
            return false;
        if (!letters.empty() && GetDriveTypeFromIndex(driveIndex) != DRIVE_REMOVABLE) {
            TraceMessage(1, FN,
                         L"Device eliminated because it contains a mounted partition that is set as "
                         L"non-removable");
            return false;
        }
    }
    // Virtual disks and card readers skip the hard-disk score; any other drive with a positive
    // score is dropped.
    if (!props.isVhd && !props.isCard) {
        const int score = IsHDD(driveIndex, props.vid, props.pid, friendlyName);
        if (score > 0) {
            TraceMessage(4, FN, L"Device eliminated because it was detected as a Hard Drive (score %d > 0)",
                         score);
            TraceMessage(1, FN,
                         L"If this device is not a Hard Drive, please e-mail the author of this application");
            TraceMessage(1, FN,
                         L"NOTE: You can enable the listing of Hard Drives in 'Advanced Options' (after "
                         L"clicking the white triangle)");
            return false;
        }
    }

    const std::string size = FormatDriveSize(GetDriveSize(driveIndex), false);
    std::string name;
    // Example: mount points "/media/a" and "/media/b", neither holding the EFI marker file, give
    // "Multiple Volumes (/media/a) (/media/b) [size]". A single mount point gives "LABEL
    // (/media/a) [size]". A mount point that holds the marker is left out of both the count and
    // the suffixes; if all are left out, the name is the label with the size.
    if (!letters.empty()) {
        std::vector<std::string> kept;
        for (const std::string& letter : letters)
            if (!FileExists(letter + "/EFI/Rufus/ntfs_x64.efi"))
                kept.push_back(letter);
        name = kept.size() >= 2 ? std::string("Multiple Volumes") : label.substr(0, MAX_NAME);
        for (const std::string& letter : kept) {
            const std::string suffix = " (" + letter + ")";
            // A suffix that would push the name past MAX_NAME is skipped, but a later, shorter one
            // may still fit. The size part is appended regardless of length.
            if (name.size() + suffix.size() <= MAX_NAME)
                name += suffix;
        }
        name += " [" + size + "]";
    } else {
        // With nothing mounted the name uses the label (by default "NO_LABEL") and the kernel
        // name, e.g. "NO_LABEL (sdb) [size]".
        name = label + " (" + disk.name + ") [" + size + "]";
    }
    // A name already in the map keeps its first drive. The later drive is not offered, yet
    // Consider still returns true for it.
    if (map.emplace(name, driveIndex).second)
        usb::SetOffered(static_cast<unsigned>(number));
    return true;
}

} // namespace

// True when the hardware ID contains any of the virtual_fragments.
bool IsVirtualDisk(const std::string& hardwareId) {
    for (const char* fragment : virtual_fragments)
        if (hardwareId.find(fragment) != std::string::npos)
            return true;
    return false;
}

// Reads idVendor, idProduct and speed from the sysfs folder. It returns false when both IDs are
// unreadable or both parse to 0. In that case vid and pid are left untouched, though port may
// already have been set.
bool GetUSBProperties(const std::string& usbDevicePath, UsbProperties& props) {
    const std::string vendor = usb::ReadAttribute(usbDevicePath + "/idVendor");
    const std::string product = usb::ReadAttribute(usbDevicePath + "/idProduct");
    if (vendor.empty() && product.empty()) {
        TraceMessage(1, L"GetUSBProperties", L"Could not read the USB identity of '%S'",
                     usbDevicePath.c_str());
        return false;
    }
    // The port is the last number of the device's topology name ("1-2.4" -> 4).
    const std::string folder = std::filesystem::path(usbDevicePath).filename().string();
    // For "1-2.4" the cut is at the '.', giving 4. A name with neither '-' nor '.' gives 0. A
    // non-numeric tail makes stoul throw, which is traced and leaves port at 0.
    const auto cut = folder.find_last_of("-.");
    try {
        props.port =
            cut == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(folder.substr(cut + 1)));
    } catch (...) {
        TraceMessage(1, L"GetUSBProperties", L"Could not get port for '%S'", usbDevicePath.c_str());
        props.port = 0;
    }
    const std::uint32_t vid = Hex16(vendor), pid = Hex16(product);
    if (vid == 0 && pid == 0)
        return false;
    props.vid = vid;
    props.pid = pid;
    // Mbit/s as the kernel reports it.
    const std::string speed = usb::ReadAttribute(usbDevicePath + "/speed");
    // The exact kernel strings map to 1 to 3, and any value of 5000 Mbit/s or more (e.g. "5000",
    // "10000") maps to 4. Everything else, including empty text, maps to 0.
    if (speed == "1.5")
        props.speed = 1;
    else if (speed == "12")
        props.speed = 2;
    else if (speed == "480")
        props.speed = 3;
    else if (!speed.empty() && std::atof(speed.c_str()) >= 5000)
        props.speed = 4;
    else
        props.speed = 0;
    return true;
}

// The map is cleared and earlier offers are withdrawn before scanning, so a failed scan leaves
// nothing offered. Only a CCvError raised inside the try block is caught and turned into false;
// other exceptions propagate. Hidden disks are skipped, and Consider's result is ignored because a
// dropped disk is not an error.
bool GetDevices(DeviceMap& map) {
    map.clear();
    usb::WithdrawOffers();
    try {
        const std::string blockFolder = usb::Roots().sys + "/block";
        std::error_code ec;
        if (!std::filesystem::is_directory(blockFolder, ec))
            CV_RAISE(ERROR_PATH_NOT_FOUND, L"GetDevices");
        const std::map<std::string, std::string> systemDisks = usb::SystemDisks();
        for (const usb::DiskInfo& disk : usb::ProbeDisks()) {
            if (disk.hidden)
                continue;
            Consider(disk, systemDisks, map);
        }
    } catch (CvBase::CCvError& error) {
        TraceMessage(4, FN, L"%s", error.GetDump());
        return false;
    }
    return true;
}
