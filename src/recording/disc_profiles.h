// MMC profiles (the media a drive says it holds) and the physical media types they are.
#pragma once
#include "recording/disc_recording.h"

#include <cstdint>

namespace disc {

// libburn's profile of a "stdio:" pseudo drive: a file or block device written at random.
inline constexpr std::int32_t ProfileStdioFile = 0xFFFF;

// MediaUnknown for profile 0 (no medium) and for profiles of no listed type (DDCD, MO, ...).
PhysicalMediaType PhysicalMediaTypeOfProfile(std::int32_t profile);

// Media written in place rather than in sessions: they count as blank whatever they hold.
bool IsOverwritableProfile(std::int32_t profile);

} // namespace disc
