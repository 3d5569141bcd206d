// The write target of a rescue job: a USB drive written raw or an optical recorder.
//
// The image-file-only target has no device object; the job context then holds an empty
// pointer. Devices are made with std::make_shared and live as long as a list or the job
// context holds them.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

enum RecordingDeviceType : std::int32_t { UsbDrive = 0, OpticalRecorder = 1 };

class CRecordingDevice {
public:
    virtual ~CRecordingDevice() = default;

    // The display name shown in the device list and on the progress page.
    virtual std::wstring GetName() const { return name; }
    virtual std::int32_t GetType() const { return type; }
    // Writes the image file named by the job context's imagePath to the device, reporting
    // through CWriteProgress, and sends ReportDone as its last step. Failures are raised as
    // CvBase::CCvError; no ReportDone is sent then.
    virtual void Write() = 0;

protected:
    CRecordingDevice(RecordingDeviceType type, std::wstring name) : type(type), name(std::move(name)) {}
    CRecordingDevice(const CRecordingDevice&) = delete;
    CRecordingDevice& operator=(const CRecordingDevice&) = delete;

    const std::int32_t type;
    std::wstring name;
};
