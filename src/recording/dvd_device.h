// CDvdDevice: an optical recorder as a write target. It keeps only the recorder's identifier;
// every Write makes its own recorder objects from it.
#pragma once
#include "recording/disc_recording.h"
#include "recording/recording_device.h"

#include <string>

class CDvdDevice : public CRecordingDevice {
public:
    // String resources of the stages the progress page shows.
    static constexpr unsigned StagePreparing = 132;
    static constexpr unsigned StageWriting = 133;

    // Names the device "<first volume path name> (<product id>)"; raises CImapiError when the
    // recorder cannot be opened or has no volume path name.
    explicit CDvdDevice(const std::wstring& recorderId);

    // Burns the image file named by the job context: exclusive access, a writable medium
    // (erased first when it is not blank), the image, ReportDone. Raises on failure, and then
    // sends no ReportDone.
    void Write() override;

    // Waits while the medium is becoming ready, then checks its type: answers whether it is
    // blank, raises 1785 when there is no medium or one that cannot be written.
    bool WaitForMedia(disc::IDataWriter& writer);

    const std::wstring& GetRecorderId() const { return recorderId; }

private:
    static std::wstring MakeName(const std::wstring& recorderId);

    std::wstring recorderId;
};
