// Reporting the steps of a drive write to the image-creation callback.
#pragma once
#include "usb/removable.h"

#include <utility>

namespace usb {

inline void Report(const ImageCreationCallback& callback, std::int32_t step, std::uint64_t total,
                   std::uint64_t done, CvBase::CCvError* error = nullptr) {
    if (!callback)
        return;
    resq::ImageCreationEvent event;
    event.step = step;
    event.error = error;
    event.total = total;
    event.done = done;
    callback(&event);
}

// Runs one of the steps 0-2 with its start, success and failure events; a failure is reported and
// raised again unchanged.
template <typename Body> auto RunStep(const ImageCreationCallback& callback, std::int32_t step, Body&& body) {
    Report(callback, step, 1, 0);
    try {
        auto result = std::forward<Body>(body)();
        Report(callback, step, 1, 1);
        return result;
    } catch (CvBase::CCvError& error) {
        Report(callback, step, 0, 0, &error);
        throw;
    }
}

} // namespace usb
