// Where the device layer finds the kernel's views of the machine: sysfs, procfs and /dev.
//
// The program always uses the real roots. Tests point the layer at fixture trees made in a
// temporary folder; there is deliberately no environment variable for this, so nothing outside
// the process can redirect which disk a root process believes it is looking at.
#pragma once
#include <string>

namespace usb {

struct SystemRoots {
    std::string sys = "/sys";
    std::string proc = "/proc";
    std::string dev = "/dev";
};

// A copy of the roots in force.
SystemRoots Roots();
// Tests only: replaces the roots for the whole process.
void SetRoots(const SystemRoots& roots);

} // namespace usb
