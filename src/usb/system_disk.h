// The disks the running system lives on: those holding "/", "/usr", "/boot", "/boot/efi" or an
// active swap area, followed through partitions and through the slaves of device-mapper and RAID
// devices. Such a disk is never offered and never written.
#pragma once
#include <map>
#include <string>

namespace usb {

// Kernel disk name -> what it holds ("/", "/boot", "swap /dev/sda3", …). Reads the live mount
// table, swap list and sysfs on every call.
std::map<std::string, std::string> SystemDisks();

} // namespace usb
