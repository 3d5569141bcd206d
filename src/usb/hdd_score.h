// How much a drive looks like a hard disk rather than a stick: size, name and USB identity.
#pragma once
#include <cstdint>
#include <string>

// The score without tracing, for a drive of `driveType` (Windows drive type of its last mounted
// partition: 3 fixed) and `size` bytes.
int HddScore(unsigned driveType, std::uint64_t size, std::uint32_t vid, std::uint32_t pid,
             const std::string& name);

// HddScore for a drive index, traced as "  Score: %d". Above 0: taken for a hard disk.
int IsHDD(int driveIndex, std::uint32_t vid, std::uint32_t pid, const std::string& name);
