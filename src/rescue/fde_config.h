// The machine's FDE configuration file ("deri"): layout check and the summary the rescue
// images need from it.
//
// Layout (little-endian): signature 0xDEC0E0FD48454446 at 0, revision 30 at 8, flags at 20
// (bit 0 required, bit 2: the loader block is used), volume count at 24, volume table offset
// at 28 (= 588 + extra area size), the 552-byte loader block at 32, the extra area size at 584,
// the extra area from 588, then volume count records of 902 bytes at the volume table offset.
#pragma once
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t fde_config_header_size = 588;
inline constexpr std::size_t fde_config_loader_block_size = 552;
inline constexpr std::size_t fde_config_volume_record_size = 902;
inline constexpr std::uint64_t fde_config_signature = 0xDEC0E0FD48454446ull;
inline constexpr std::uint32_t fde_config_revision = 30;
inline constexpr DWORD FDE_E_WRONG_SIGNATURE = 0xE6280004u;
inline constexpr DWORD FDE_E_WRONG_REVISION = 0xE6280003u;

// 0 when the layout is valid; else 87 (size or structure), FDE_E_WRONG_SIGNATURE or
// FDE_E_WRONG_REVISION. Every failure but the short header is traced under "VerifyConfig".
DWORD VerifyConfig(const void* data, std::uint64_t size);

namespace resq {

struct FdeConfigInfo {
    bool hasExtraArea = false;
    // The 552-byte loader block when flags bit 2 is set; empty otherwise.
    std::vector<std::uint8_t> loaderBlock;
};

// Reads and checks the file; raises the read error or the code of VerifyConfig. The summary
// is written only when the check has passed.
void FdeConfigInformation(const std::wstring& path, FdeConfigInfo& info);

} // namespace resq
