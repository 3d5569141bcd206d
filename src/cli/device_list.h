// The devices the command line offers for --list and --device.
#pragma once
#include "recording/recording_device.h"

#include <memory>
#include <vector>

namespace cli {

// USB drives and optical recorders that can take a rescue image, optical recorders first.
// Enumerated afresh on each call; a failing enumeration offers what it found before failing.
std::vector<std::shared_ptr<CRecordingDevice>> ListRecordingDevices();

} // namespace cli
