/*
 * Reads the classic MBR at the start of an image. validate checks the size and the 0xAA55
 * signature, then returns a pointer into the caller's bytes. extent_offsets turns a partition
 * entry's little-endian sector fields into byte offsets, and partition_extent cuts that range from
 * the image once it fits. Failures are traced as warnings, then raised.
 */
#include "rescue/mbr.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "platform/wformat.h"

namespace mbr {
namespace {

// Assembled byte by byte, so the result is right on any host byte order and needs no alignment of
// the entry's bytes.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

std::uint32_t partition_entry_t::first_sector() const {
    return le32(first_sector_le);
}
std::uint32_t partition_entry_t::sector_count() const {
    return le32(sector_count_le);
}

const mbr_t* validate(byte_span_t system_area) {
    if (system_area.size() < sizeof(mbr_t)) {
        TraceMessage(CvBase::TRACE_WARNING, L"mbr::validate", L"Wrong size %zu", system_area.size());
        CV_RAISE(ERROR_INVALID_PARAMETER, L"mbr::validate");
    }
    // The record aliases the caller's bytes; the pointer is valid only while the span's storage
    // lives.
    const auto* record = reinterpret_cast<const mbr_t*>(system_area.begin);
    const unsigned signature = record->signature[0] | unsigned(record->signature[1]) << 8;
    if (signature != 0xAA55) {
        TraceMessage(CvBase::TRACE_WARNING, L"mbr::validate", L"Wrong signature 0x%04X", signature);
        CV_RAISE(ERROR_INVALID_PARAMETER, L"mbr::validate");
    }
    return record;
}

extent_offsets_t extent_offsets(const partition_entry_t& entry) {
    // Widened to 64 bits before adding and multiplying, since first sector plus count times 512
    // exceeds 32 bits; e.g. first 2048, count 4096 gives 1048576 to 3145728.
    const std::uint64_t first = entry.first_sector();
    return {first * sector_size, (first + entry.sector_count()) * sector_size};
}

byte_span_t partition_extent(byte_span_t image, const partition_entry_t& entry) {
    const extent_offsets_t offsets = extent_offsets(entry);
    if (offsets.end > image.size()) {
        TraceMessage(CvBase::TRACE_WARNING, L"mbr::partition_extent",
                     L"Partition bytes %llu-%llu lie beyond the image end %zu",
                     (unsigned long long)offsets.begin, (unsigned long long)offsets.end, image.size());
        CV_RAISE(ERROR_INVALID_DATA, L"mbr::partition_extent");
    }
    return {image.begin + offsets.begin, image.begin + offsets.end};
}

std::wstring chs_text(const std::uint8_t* chs) {
    const unsigned head = chs[0];
    // For bytes 0x20 0x21 0x00: head 32, sector 0x21 & 0x3F = 33, cylinder 0, giving 0c32h33s.
    const unsigned sector = chs[1] & 0x3F;
    const unsigned cylinder = unsigned(chs[1] >> 6) << 8 | chs[2];
    return platform::wformat(L"%uc%uh%us", cylinder, head, sector);
}

} // namespace mbr
