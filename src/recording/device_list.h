// The write targets offered to the user: optical recorders, then USB drives.
#pragma once
#include "recording/recording_device.h"

#include <memory>
#include <set>
#include <vector>

using RecordingDeviceList = std::vector<std::shared_ptr<CRecordingDevice>>;

// The process-wide list the front end fills its device choice from and rebuilds on demand.
// Used from the user-interface thread only.
RecordingDeviceList& RecordingDevices();

// Clears `list`; appends the supported optical recorders when `types` holds OpticalRecorder,
// then the USB drives discovery offers when it holds UsbDrive. A failing recorder query raises
// and ends the enumeration; what was appended before stays.
void EnumerateRecordingDevices(const std::set<RecordingDeviceType>& types, RecordingDeviceList& list);
