// Test-only recording devices that honour the job's contract for Write: read the image file at
// the job context's imagePath, put it on the "device" (a plain file standing in for the drive
// or the disc), report through CWriteProgress and end with ReportDone, or raise and send no
// ReportDone.
#pragma once
#include "platform/win32.h"
#include "recording/recording_device.h"

#include <atomic>
#include <string>

namespace substitutes {

// What a substitute write does.
struct WritePlan {
    int failAfterChunks = -1;   // raise ERROR_WRITE_FAULT after this many chunks; -1 never
    bool skipDone = false;      // return without ReportDone (breaks the contract)
    bool failAfterDone = false; // raise after ReportDone (breaks the contract)
};

// A USB drive written raw in chunks of a quarter of the image, each followed by ReportPercent.
class CSubstituteUsbDevice final : public CRecordingDevice {
public:
    CSubstituteUsbDevice(std::wstring name, std::string target, WritePlan plan = {});
    void Write() override;
    int Writes() const { return writes.load(); }

private:
    const std::string target;
    const WritePlan plan;
    std::atomic<int> writes{0};
};

// An optical recorder: ReportStage 132, ReportStage 133, then the burn in two halves with
// ReportPercent after each.
class CSubstituteDvdDevice final : public CRecordingDevice {
public:
    CSubstituteDvdDevice(std::wstring name, std::string target, WritePlan plan = {});
    void Write() override;
    int Writes() const { return writes.load(); }

private:
    const std::string target;
    const WritePlan plan;
    std::atomic<int> writes{0};
};

} // namespace substitutes
