#include "cli/device_list.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "recording/device_list.h"

namespace cli {

std::vector<std::shared_ptr<CRecordingDevice>> ListRecordingDevices() {
    RecordingDeviceList& devices = RecordingDevices();
    try {
        EnumerateRecordingDevices({OpticalRecorder, UsbDrive}, devices);
    } catch (CvBase::CCvError& error) {
        // As on the settings page: offer what was found before the failure.
        TraceMessage(CvBase::TRACE_WARNING, L"cli::ListRecordingDevices", L"%s", error.GetDump());
    }
    return devices;
}

} // namespace cli
