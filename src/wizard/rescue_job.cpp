#include "wizard/rescue_job.h"

#include "base/cv_error.h"
#include "base/seh_catcher.h"
#include "base/trace.h"
#include "compose/iso_builder.h"
#include "recording/job_context.h"
#include "recording/write_progress.h"
#include "wizard/language_resources.h"

#include <new>

namespace {

constexpr wchar_t JobName[] = L"CProgressPP::WriteFunc";

RescueJobResult Fail(CFuncTraceContext& trace, CWriteProgress& progress, CvBase::CCvError& error) {
    trace.Trace(CvBase::TRACE_WARNING, L"%s", error.GetDump());
    if (progress.IsRunFinished()) {
        // The device already reported the image on it; a second end would contradict that.
        trace.Trace(CvBase::TRACE_WARNING, L"%s", L"error after the run had ended; not reported");
        return {true, ERROR_SUCCESS};
    }
    progress.ReportError(error);
    return {false, error.GetCode()};
}

} // namespace

RescueJobResult RunRescueJob() {
    CFuncTraceContext trace(JobName, CV_WFILE, __LINE__);
    CvBase::CSehCatcher faults;
    // COM failures need no translator here: the layers standing in for COM raise CCvError
    // themselves.

    const auto progress = GetWriteProgress();
    progress->SetStringLoader(&i18n::LoadResourceString);
    try {
        progress->ReportStart();

        const auto kind = static_cast<RescueImageKind>(GetContext()->GetImageKind());
        const auto builder = GetIsoBuilder(kind);
        if (!builder) {
            // The context takes any number; only the three kinds have builders.
            CV_RAISE(ERROR_INVALID_PARAMETER, JobName);
        }
        builder->Build();

        const auto device = GetContext()->GetDevice();
        if (!device) {
            progress->ReportDone();
            return {true, ERROR_SUCCESS};
        }
        progress->Note(device->GetName());
        device->Write();
        if (!progress->IsRunFinished()) {
            // Write returned normally, so the image is on the device; the page still needs the end.
            trace.Trace(CvBase::TRACE_WARNING, L"%s", L"the device write ended without ReportDone");
            progress->ReportDone();
        }
        return {true, ERROR_SUCCESS};
    } catch (CvBase::CCvError& error) {
        return Fail(trace, *progress, error);
    } catch (const std::bad_alloc&) {
        CvBase::CCvError error(E_OUTOFMEMORY, CV_WFILE, __LINE__, JobName);
        return Fail(trace, *progress, error);
    } catch (...) {
        // Anything else would end the process from a worker thread; the user is told instead.
        trace.Trace(CvBase::TRACE_WARNING, L"%s", L"Unknown exception");
        CvBase::CCvError error(E_FAIL, CV_WFILE, __LINE__, JobName);
        return Fail(trace, *progress, error);
    }
}
