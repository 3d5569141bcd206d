// The recording layer on libburn.
//
// Recorders are the optical drives libburn finds, identified by their device file ("/dev/sr0"),
// followed by the "stdio:" pseudo drives given here (a file or block device written like a
// randomly writable disc; used by tests). Only listed recorders can be opened: an identifier
// is never taken as a path to write to.
//
// Opening a drive does not take it exclusively; AcquireExclusiveAccess does (an O_EXCL open of
// the device, or a lock on the file of a pseudo drive, plus a claim within the process).
// One thread at a time may use the objects of one drive.
#pragma once
#include "recording/disc_recording.h"

#include <memory>
#include <string>
#include <vector>

namespace disc {

std::shared_ptr<IRecordingService> MakeLibburnService(std::vector<std::string> pseudoDrives = {});

} // namespace disc
