// The classic master boot record at the start of a hybrid ISO image: validation, partition
// extents and CHS text. Integers in the record are little-endian; MBR sectors are 512 bytes.
#pragma once
#include "rescue/byte_span.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace mbr {

inline constexpr std::size_t sector_size = 512;
inline constexpr std::uint8_t type_efi_system = 0xEF;

struct partition_entry_t {
    std::uint8_t boot_indicator;
    std::uint8_t chs_first[3];
    std::uint8_t type;
    std::uint8_t chs_last[3];
    std::uint8_t first_sector_le[4];
    std::uint8_t sector_count_le[4];

    std::uint32_t first_sector() const;
    std::uint32_t sector_count() const;
};
static_assert(sizeof(partition_entry_t) == 16);

struct mbr_t {
    std::uint8_t boot_code[446];
    partition_entry_t partitions[4];
    std::uint8_t signature[2]; // 0x55, 0xAA
};
static_assert(sizeof(mbr_t) == 512);

// The MBR at the first byte of the system area. Raises 87 when the span is shorter than 512
// bytes ("Wrong size %zu") or the signature is not 0xAA55 (the value read is traced).
const mbr_t* validate(byte_span_t system_area);

// Byte offsets of a partition from the start of the image (also the start of the MBR):
// first sector * 512 up to (first sector + sector count) * 512. Pure arithmetic.
struct extent_offsets_t {
    std::uint64_t begin;
    std::uint64_t end;
};
extent_offsets_t extent_offsets(const partition_entry_t& entry);

// The partition's bytes inside the image whose MBR holds the entry. An extent that ends
// beyond the image is refused with 13 (invalid data) before anyone can touch its bytes.
byte_span_t partition_extent(byte_span_t image, const partition_entry_t& entry);

// "<cylinder>c<head>h<sector>s" of a 3-byte CHS address, e.g. 0c32h33s.
std::wstring chs_text(const std::uint8_t* chs);

} // namespace mbr
