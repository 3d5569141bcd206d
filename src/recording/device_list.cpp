/*
 * Keeps the process-wide device list in a function-local static built on first use, and rebuilds a
 * caller's list from optical recorders and removable USB drives.
 */
#include "recording/device_list.h"

#include "recording/imapi_support.h"
#include "recording/usb_device.h"
#include "usb/removable.h"

RecordingDeviceList& RecordingDevices() {
    static RecordingDeviceList devices;
    return devices;
}

void EnumerateRecordingDevices(const std::set<RecordingDeviceType>& types, RecordingDeviceList& list) {
    list.clear();
    // Recorders are appended before USB drives, which gives the list its order.
    if (types.count(OpticalRecorder))
        GetImapiSupport()->EnumerateRecorders(list);
    if (types.count(UsbDrive))
        for (RemovableDevice& device : resq::RemovableDevices())
            list.push_back(std::make_shared<CUsbDevice>(std::move(device)));
}
