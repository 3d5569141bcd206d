/*
 * Turns a recorder identifier into a write target and burns the job's image onto it. The
 * constructor opens a recorder only to build the display name. Each Write makes new service
 * objects in order: a recorder bound to the stored id and locked, a data writer attached to it, an
 * eraser when the medium is not blank, then the image stream and a progress sink.
 */
#include "recording/dvd_device.h"

#include "base/trace.h"
#include "platform/com.h"
#include "recording/disc_failure.h"
#include "recording/disc_format_data_event.h"
#include "recording/disc_results.h"
#include "recording/imapi_error.h"
#include "recording/job_context.h"
#include "recording/write_progress.h"

namespace {

// Client names for the exclusive lock and for the writer; the eraser reuses the writer's name.
constexpr const wchar_t* kExclusiveClient = L"ZiZ";
constexpr const wchar_t* kWriterClient = L"ziz";
// Pause between media status polls. It is slept through the service, so a simulated service
// controls the wait.
constexpr unsigned kMediaPollMilliseconds = 500;

// Leaves the thread's apartment when this write entered one.
class ApartmentScope {
public:
    // S_FALSE means the thread was already in this apartment and still needs its own
    // CoUninitialize. A failure such as a different apartment mode must not be balanced.
    ApartmentScope() : result(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ApartmentScope() {
        if (result == S_OK || result == S_FALSE) {
            CoUninitialize();
        }
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;

private:
    DWORD result;
};

bool IsNotReadyYet(DWORD hr) {
    return hr == disc::E_IMAPI_RECORDER_MEDIA_BECOMING_READY ||
           hr == disc::E_IMAPI_RECORDER_MEDIA_FORMAT_IN_PROGRESS || hr == disc::E_IMAPI_RECORDER_MEDIA_BUSY;
}

} // namespace

CDvdDevice::CDvdDevice(const std::wstring& id)
    : CRecordingDevice(OpticalRecorder, MakeName(id)), recorderId(id) {}

// Runs in the constructor's initializer, so failures name the constructor. Volume paths {N, M}
// with product id P give "N (P)". An empty list raises DISP_E_BADINDEX, which is outside facility
// 0xAA and so gets no catalog text.
std::wstring CDvdDevice::MakeName(const std::wstring& id) {
    constexpr const wchar_t* function = L"CDvdDevice::CDvdDevice";
    const auto service = disc::GetRecordingService();
    std::shared_ptr<disc::IRecorder> recorder;
    IMAPI_CHECK(service->CreateRecorder(recorder), function);
    IMAPI_CHECK(recorder->InitializeDiscRecorder(id), function);
    std::vector<std::wstring> paths;
    IMAPI_CHECK(recorder->GetVolumePathNames(paths), function);
    std::wstring product;
    IMAPI_CHECK(recorder->GetProductId(product), function);
    if (paths.empty()) {
        throw CImapiError(disc::DISP_E_BADINDEX, CV_WFILE, function, __LINE__);
    }
    return paths.front() + L" (" + product + L")";
}

bool CDvdDevice::WaitForMedia(disc::IDataWriter& writer) {
    CFuncTraceContext trace(L"CDvdDevice::WaitForMedia", CV_WFILE, __LINE__);
    GetWriteProgress()->Note(L"Checking media...");
    const auto service = disc::GetRecordingService();
    bool blank = false;
    for (;;) {
        DWORD status = 0;
        const DWORD hr = writer.GetCurrentMediaStatus(&status);
        if (IsNotReadyYet(hr)) {
            service->Sleep(kMediaPollMilliseconds);
            continue;
        }
        // Any other failed status read leaves blank false, so Write erases first; the type check
        // below still decides whether the medium is usable.
        if (SUCCEEDED(hr)) {
            blank = (status & disc::MediaStateBlank) != 0;
        }
        break;
    }
    std::int32_t type = disc::MediaUnknown;
    if (FAILED(writer.GetCurrentPhysicalMediaType(&type))) {
        type = disc::MediaUnknown;
    }
    trace.Trace(CvBase::TRACE_DETAIL, L"Media inserted: %d", type);
    // Only these five types are written, and their blank bit decides whether Write erases first. A
    // failed type query falls into the raising unknown case.
    switch (type) {
    case disc::MediaCdR:
    case disc::MediaCdRw:
    case disc::MediaDvdRam:
    case disc::MediaDvdPlusR:
    case disc::MediaDvdPlusRw:
        return blank;
    case disc::MediaUnknown:
        CV_RAISE(ERROR_UNRECOGNIZED_MEDIA, L"CDvdDevice::WaitForMedia");
    default:
        trace.Trace(CvBase::TRACE_WARNING, L"Unsupported media (%d)", type);
        CV_RAISE(ERROR_UNRECOGNIZED_MEDIA, L"CDvdDevice::WaitForMedia");
    }
}

void CDvdDevice::Write() {
    CFuncTraceContext trace(L"CDvdDevice::Write", CV_WFILE, __LINE__);
    ApartmentScope apartment;
    const auto progress = GetWriteProgress();
    const auto service = disc::GetRecordingService();
    try {
        std::shared_ptr<disc::IRecorder> recorder;
        disc::Check(service->CreateRecorder(recorder));
        progress->Note(L"Initializing recorder...");
        progress->ReportStage(StagePreparing);
        disc::Check(recorder->InitializeDiscRecorder(recorderId));

        progress->Note(L"Locking recorder...");
        // Taken with force before any writer exists, so a mounted medium is unmounted and the
        // drive stays locked through erase and burn.
        disc::Check(recorder->AcquireExclusiveAccess(true, kExclusiveClient));

        std::shared_ptr<disc::IDataWriter> writer;
        disc::Check(service->CreateDataWriter(writer));
        // The writer must be bound to the recorder before WaitForMedia reads the media status
        // through it.
        disc::Check(writer->SetRecorder(recorder));
        disc::Check(writer->SetClientName(kWriterClient));

        // A non-blank medium is erased with the same locked recorder before the image is opened.
        if (!WaitForMedia(*writer)) {
            std::shared_ptr<disc::IEraser> eraser;
            disc::Check(service->CreateEraser(eraser));
            disc::Check(eraser->SetRecorder(recorder));
            disc::Check(eraser->SetClientName(kWriterClient));
            disc::Check(eraser->EraseMedia());
        }

        progress->Note(L"Loading ISO...");
        disc::ImageStream image;
        const DWORD opened = image.Open(GetContext()->GetImagePath());
        if (FAILED(opened)) {
            CV_RAISE(opened, L"CDvdDevice::Write");
        }

        // Without a connection the burn still runs, only without percentages.
        CDiscFormatDataEvent sink;
        sink.Connect(writer);
        disc::Check(writer->SetForceOverwrite(true));

        progress->Note(L"Writing...");
        progress->ReportStage(StageWriting);
        disc::Check(writer->Write(image));

        progress->Note(L"Unlocking recorder...");
        disc::Check(recorder->ReleaseExclusiveAccess());

        progress->Note(L"All done");
        progress->ReportDone();
    } catch (const disc::RecordingFailure& failure) {
        trace.Trace(CvBase::TRACE_WARNING, L"0x%x", failure.hr);
        throw CImapiError(failure.hr, CV_WFILE, L"CDvdDevice::Write", __LINE__);
    } catch (CvBase::CCvError& error) {
        trace.Trace(CvBase::TRACE_WARNING, L"%s", error.GetDump());
        throw;
    }
}
