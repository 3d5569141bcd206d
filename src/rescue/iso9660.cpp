/*
 * Wraps a span as an ISO image view, refusing at construction any span shorter than the 32 KiB
 * system area.
 */
#include "rescue/iso9660.h"

#include "base/cv_error.h"
#include "base/trace.h"

namespace iso9660 {

image_t::image_t(byte_span_t image) : image_(image) {
    if (image.size() < system_area_size) {
        TraceMessage(CvBase::TRACE_WARNING, L"iso9660::image_t::image_t", L"Wrong size %zu", image.size());
        CV_RAISE(ERROR_INVALID_PARAMETER, L"iso9660::image_t::image_t");
    }
}

} // namespace iso9660
