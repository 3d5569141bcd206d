// CUsbDevice: a USB drive (or a virtual disk standing in for one) as a write target; the image
// file of the job is written raw onto the whole drive.
#pragma once
#include "recording/recording_device.h"
#include "recording/write_progress.h"
#include "usb/removable.h"

class CUsbDevice : public CRecordingDevice {
public:
    // Keeps the record discovery made, including the identity of the disk it listed.
    explicit CUsbDevice(RemovableDevice device);

    // Reads the image file named by the job context into memory and writes it from sector 0
    // (resq::WriteImageToUsbDrive), reporting the write as percentages, then sends ReportDone.
    // Raises on failure, and then sends no ReportDone. Images of 4 GiB or more are refused.
    void Write() override;

    const RemovableDevice& GetRemovableDevice() const { return device; }

    // The callback Write uses: WriteImage events become ReportPercent(done, 0, total); events of
    // the other steps are dropped.
    static ImageCreationCallback ProgressCallback(CWriteProgress& progress);

private:
    RemovableDevice device;
};
