// A view of an ISO 9660 image held in memory. Only the system area (the first 16 sectors of
// 2048 bytes, where a hybrid image keeps its MBR) is exposed; the volume descriptors and the
// directory tree are not read.
#pragma once
#include "rescue/byte_span.h"

#include <cstddef>

namespace iso9660 {

inline constexpr std::size_t system_area_size = 0x8000;

class image_t {
public:
    // Raises 87 ("Wrong size %zu" traced) when the span is smaller than the system area.
    explicit image_t(byte_span_t image);

    byte_span_t image() const { return image_; }
    // The first 32768 bytes.
    byte_span_t system_area() const { return {image_.begin, image_.begin + system_area_size}; }

private:
    byte_span_t image_;
};

} // namespace iso9660
