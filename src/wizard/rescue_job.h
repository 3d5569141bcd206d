// The rescue job: builds the rescue image the job context asks for and, when the context holds
// a device, writes it there.
//
// Everything the job says goes through CWriteProgress (recording/write_progress.h): ReportStart,
// then either ReportDone (sent by the job for an image-file target, by the device's Write
// otherwise) or ReportError with the description of the error that ended the run; exactly one
// of the two ends every run. The job raises nothing.
#pragma once
#include "platform/win32.h"

struct RescueJobResult {
    bool succeeded = false;
    DWORD code = 0; // the code of the error that ended a failed run
};

// Runs the whole job on the calling thread (the front end's worker thread), traced as
// "CProgressPP::WriteFunc". Processor faults on this thread become errors for the duration.
RescueJobResult RunRescueJob();
