// The fuzz input format for FAT images: a sector count, then sectors by number, everything
// else zero. Keeps seeds of tens-of-megabyte FAT32 volumes down to a few kilobytes.
//
//   bytes 0-3      sector count of the disk (little endian), clamped to 1 .. kMaxSectors
//   then records   4 bytes sector number (taken modulo the count), up to 512 bytes of data
#pragma once
#include <cstddef>
#include <cstdint>

namespace fatfuzz {

inline constexpr std::uint32_t kMaxSectors = 1u << 18; // 128 MiB: keeps one run fast
inline constexpr std::size_t kRecord = 4 + 512;

} // namespace fatfuzz
