/*
 * Bridges a data writer's progress callbacks to the write-progress page. Connect registers this
 * object with the writer and keeps the writer and cookie, so the destructor can unregister. Update
 * filters events by action and forwards the three timings.
 */
#include "recording/disc_format_data_event.h"

#include "base/trace.h"
#include "recording/disc_failure.h"
#include "recording/write_progress.h"

#include <algorithm>
#include <string>

CDiscFormatDataEvent::~CDiscFormatDataEvent() {
    if (source) {
        source->Unadvise(cookie);
    }
}

// A second connection or a null writer is refused. The fields change only after Advise succeeds,
// so a failed Advise leaves the object unconnected and the destructor does nothing.
bool CDiscFormatDataEvent::Connect(const std::shared_ptr<disc::IDataWriter>& writer) {
    if (source || !writer) {
        return false;
    }
    DWORD newCookie = 0;
    if (FAILED(writer->Advise(this, &newCookie))) {
        return false;
    }
    source = writer;
    cookie = newCookie;
    return true;
}

void CDiscFormatDataEvent::Update(disc::IDataWriter* /*sender*/, disc::IWriteEventArgs* progress) {
    // Runs inside the writer's blocking Write: indent like the caller, without a scope of its own.
    const std::wstring dots(static_cast<std::size_t>(std::max(CvBase::TraceDepth.load(), 0)), L'.');
    CvBase::CTracePrefix trace(CvBase::ResqueTrace(), dots.c_str(), 0);
    if (!progress) {
        return;
    }
    // Each failing getter throws RecordingFailure out of the chain, so ReportPercent goes out only
    // with all three times read; the failure is traced here and stops at Update.
    try {
        std::int32_t action = 0;
        disc::Check(progress->GetCurrentAction(&action));
        if (action != disc::ActionWritingData && action != disc::ActionFinalization) {
            return;
        }
        std::int32_t elapsed = 0;
        std::int32_t remaining = 0;
        std::int32_t total = 0;
        disc::Check(progress->GetElapsedTime(&elapsed));
        disc::Check(progress->GetRemainingTime(&remaining));
        disc::Check(progress->GetTotalTime(&total));
        GetWriteProgress()->ReportPercent(elapsed, remaining, total);
    } catch (const disc::RecordingFailure& failure) {
        trace.Trace(CvBase::TRACE_WARNING, L"0x%x", failure.hr);
    }
}
