// CContext: what the next rescue job builds and where it goes.
//
// One process-wide instance, made on first use and never replaced, so a second run in the
// same process starts from the values the first one left except where the front end changed
// them. The front end writes it before it starts the job thread and the job only reads it,
// so it has no lock; thread creation orders the writes before the reads. No setter validates
// its argument: the front ends do (settings page, command line).
//
// It lives here rather than with the job because the device writers read imagePath.
#pragma once
#include "recording/recording_device.h"

#include <cstdint>
#include <memory>
#include <string>

class CContext {
public:
    std::shared_ptr<CRecordingDevice> GetDevice() const { return device; }
    // Replaces the device; the old pointer is released.
    void SetDevice(std::shared_ptr<CRecordingDevice> value) { device = std::move(value); }
    // A RescueImageKind value (compose/iso_builder.h); 0 at start.
    std::int32_t GetImageKind() const { return imageKind; }
    void SetImageKind(std::int32_t value) { imageKind = value; }
    // Full path of the image file the job creates.
    std::wstring GetImagePath() const { return imagePath; }
    void SetImagePath(std::wstring value) { imagePath = std::move(value); }

private:
    std::shared_ptr<CRecordingDevice> device; // empty: the image file itself is the result
    std::int32_t imageKind = 0;
    std::wstring imagePath;
};

// The process's job context. Users keep the copy only for the duration of one access.
std::shared_ptr<CContext> GetContext();
