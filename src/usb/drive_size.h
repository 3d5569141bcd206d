// Drive sizes as people read them.
#pragma once
#include <cstdint>
#include <string>

// "512 bytes", "1 KB", "14.9 GB", "16 GB"; with fake units (powers of 1000, as drive makers
// count) the size snaps to the nearest power of two within 5%: "16GB", "7.5GB". At most 31
// characters.
std::string FormatDriveSize(std::uint64_t size, bool fakeUnits);
