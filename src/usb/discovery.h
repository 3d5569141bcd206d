// Finding the drives that may be offered as USB rescue media.
//
// GetDevices walks the machine's disks (usb/sysfs_probe.h), classifies each by its enumerator,
// hardware ID, removal policy and USB identity, and eliminates what looks like a hard disk, the
// system disk, an empty reader, a drive under 8 MiB or a non-USB device. Loop devices over a
// writable file count as virtual disks and are kept. The survivors are returned as display
// name -> drive index. Every step is traced under the function's name.
#pragma once
#include <cstdint>
#include <map>
#include <string>

inline constexpr std::uint64_t MIN_DRIVE_SIZE = 8ull * 1024 * 1024;

struct UsbProperties {
    std::uint32_t vid = 0;
    std::uint32_t pid = 0;
    std::uint32_t speed = 0; // 0 unknown, 1 USB 1.0 (low), 2 USB 1.1 (full), 3 USB 2.0, 4 USB 3.0 and faster
    std::uint32_t port = 0;
    bool isUsb = false;
    bool isScsi = false;
    bool isCard = false;
    bool isUasp = false;
    bool isVhd = false;
    bool isRemovable = false;
};

// Display name (UTF-8) -> drive index (0x80 + physical drive number), sorted byte-wise.
using DeviceMap = std::map<std::string, int>;

// Clears and fills `map`. false when the scan could not run (the failure is traced), true
// otherwise, also when nothing was found.
bool GetDevices(DeviceMap& map);

// Reads vendor, product, speed and port of the USB device whose sysfs folder is `usbDevicePath`;
// true when a vendor or product ID was read.
bool GetUSBProperties(const std::string& usbDevicePath, UsbProperties& properties);

bool IsVirtualDisk(const std::string& hardwareId);
