// CImapiSupport: finds the optical recorders that can take a rescue image.
#pragma once
#include "recording/disc_recording.h"
#include "recording/recording_device.h"

#include <memory>
#include <vector>

class CImapiSupport {
public:
    // Appends a CDvdDevice for every recorder whose medium has a supported current profile, in
    // the order the recording service lists them. A failing call raises; devices appended
    // before it stay in the list.
    void EnumerateRecorders(std::vector<std::shared_ptr<CRecordingDevice>>& list);

    // Whether any current profile of the recorder is a medium we write: CD-R/RW, DVD-R/RW,
    // DVD-RAM, DVD+RW (not DVD+R), DDCD-R/RW, BD-R/RE, HD DVD-R/RAM. Raises when the profiles
    // cannot be read.
    bool IsRecorderSupported(disc::IRecorder& recorder);

    // The profiles IsRecorderSupported accepts.
    static bool IsSupportedProfile(std::int32_t profile);
};

// The process's instance, made on first use.
std::shared_ptr<CImapiSupport> GetImapiSupport();
