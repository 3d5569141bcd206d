// The raw failure of an optical recording call, for code that checks a run of calls and
// handles their failures in one place (CDvdDevice::Write, the progress sink). It never leaves
// that code: the handler turns it into a CImapiError or traces it.
#pragma once
#include "platform/win32.h"

namespace disc {

struct RecordingFailure {
    DWORD hr;
};

// Throws RecordingFailure when `hr` is a failure.
inline void Check(DWORD hr) {
    if (FAILED(hr)) {
        throw RecordingFailure{hr};
    }
}

} // namespace disc
