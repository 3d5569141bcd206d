/*
 * Writes one image onto a blank medium and erases rewritable media through libburn, polling the
 * drive while its job runs. DataWriter and Eraser both need SetRecorder with one of this layer's
 * recorders first, reuse its shared Drive, and check the medium with NotReady before anything
 * else. A burn builds its libburn objects in a BurnJob that frees them on every return, starts the
 * job through StartJob, then polls every 100 ms and turns progress into events for the advised
 * sinks; success is judged afterwards from burn_drive_wrote_well.
 */
#include "base/trace.h"
#include "recording/disc_libburn_objects.h"
#include "recording/disc_profiles.h"
#include "recording/disc_results.h"

#include <libburn/libburn.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <unistd.h>

namespace disc::libburn {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// A fifo of small chunks crawls (a few MB/s even for a file); 16 MiB keeps the writer fed.
constexpr int kFifoChunk = 2048;
constexpr int kFifoChunks = 8192;

// Snapshot of one progress event handed to sinks; each getter copies a field out and returns
// E_POINTER for a null target.
struct EventArgs final : IWriteEventArgs {
    std::int32_t action = 0, elapsed = 0, remaining = 0, total = 0;
    DWORD GetCurrentAction(std::int32_t* value) override { return Put(value, action); }
    DWORD GetElapsedTime(std::int32_t* value) override { return Put(value, elapsed); }
    DWORD GetRemainingTime(std::int32_t* value) override { return Put(value, remaining); }
    DWORD GetTotalTime(std::int32_t* value) override { return Put(value, total); }
    static DWORD Put(std::int32_t* target, std::int32_t value) {
        if (target == nullptr) {
            return E_POINTER;
        }
        *target = value;
        return S_OK;
    }
};

// Gives 0 when libburn cannot report a profile, which the media type lookup maps to unknown and
// the overwrite check to not overwritable.
std::int32_t ProfileOf(burn::burn_drive* drive) {
    int profile = 0;
    char name[80] = {};
    return burn::burn_disc_get_profile(drive, &profile, name) == 1 ? profile : 0;
}

// What the data writer reports while libburn is in `status`.
WriteAction ActionOf(burn::burn_drive_status status, const burn::burn_progress& progress) {
    switch (status) {
    case burn::BURN_DRIVE_FORMATTING:
        return ActionFormattingMedia;
    case burn::BURN_DRIVE_WRITING_LEADIN:
    case burn::BURN_DRIVE_WRITING_PREGAP:
        return ActionInitializingHardware;
    case burn::BURN_DRIVE_WRITING:
    case burn::BURN_DRIVE_WRITING_SYNC:
        // Writing with no sector count known yet is still reported as hardware set-up.
        return progress.sectors > 0 ? ActionWritingData : ActionInitializingHardware;
    case burn::BURN_DRIVE_WRITING_LEADOUT:
    case burn::BURN_DRIVE_CLOSING_TRACK:
    case burn::BURN_DRIVE_CLOSING_SESSION:
        return ActionFinalization;
    default:
        // Every other status, idle included, counts as validating the medium.
        return ActionValidatingMedia;
    }
}

void WaitUntilIdle(burn::burn_drive* drive) {
    // Polls every kWindDownPoll with no attempt limit, returning only once libburn reports the
    // drive idle.
    while (burn::burn_drive_get_status(drive, nullptr) != burn::BURN_DRIVE_IDLE) {
        std::this_thread::sleep_for(kWindDownPoll);
    }
}

// Starts a libburn job with `start`, again while libburn refuses it because the previous job's
// thread is still winding down. False when the drive stayed busy.
template <class Start> bool StartJob(const wchar_t* function, Start start) {
    // Attempts run from 0 to kWindDownPolls inclusive: up to 301 starts, each refused one followed
    // by a 100 ms sleep, about 30 s in all. Only a refusal retries; other failures in the messages
    // still return true.
    for (int attempt = 0; attempt <= kWindDownPolls; ++attempt) {
        start();
        if (!DrainMessages(function).refused) {
            return true;
        }
        std::this_thread::sleep_for(kWindDownPoll);
    }
    return false;
}

// The libburn objects of one burn, freed together.
struct BurnJob {
    burn::burn_source* source = nullptr;
    burn::burn_source* fifo = nullptr;
    burn::burn_disc* disc = nullptr;
    burn::burn_session* session = nullptr;
    burn::burn_track* track = nullptr;
    burn::burn_write_opts* options = nullptr;
    BurnJob() = default;
    BurnJob(const BurnJob&) = delete;
    BurnJob& operator=(const BurnJob&) = delete;
    ~BurnJob() {
        if (options)
            burn::burn_write_opts_free(options);
        if (disc)
            burn::burn_disc_free(disc);
        if (session)
            burn::burn_session_free(session);
        if (track)
            burn::burn_track_free(track);
        if (fifo)
            burn::burn_source_free(fifo);
        if (source)
            burn::burn_source_free(source);
    }
};

// Status checks shared by the media queries, the writer and the eraser.
DWORD NotReady(burn::burn_disc_status status) {
    switch (status) {
    case burn::BURN_DISC_UNREADY:
        return E_IMAPI_RECORDER_MEDIA_BECOMING_READY;
    case burn::BURN_DISC_EMPTY:
        return E_IMAPI_RECORDER_MEDIA_NO_MEDIA;
    case burn::BURN_DISC_UNGRABBED:
        return E_IMAPI_RECORDER_REQUIRED;
    default:
        return S_OK;
    }
}

} // namespace

DWORD DataWriter::SetRecorder(std::shared_ptr<IRecorder> value) {
    // Only a recorder of this layer with an open drive is taken; on failure the earlier recorder
    // and drive stay set.
    auto ours = DriveOf(value);
    if (!ours) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    // Holding the recorder too keeps it alive, so its destructor cannot unlock the drive while
    // this writer still uses it.
    recorder = std::move(value);
    drive = std::move(ours);
    return S_OK;
}

DWORD DataWriter::SetClientName(const std::wstring& name) {
    if (!IsValidClientName(name)) {
        return E_IMAPI_DF2DATA_CLIENT_NAME_IS_NOT_VALID;
    }
    clientName = name;
    return S_OK;
}

DWORD DataWriter::GetCurrentMediaStatus(DWORD* status) {
    if (status == nullptr) {
        return E_POINTER;
    }
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    burn::burn_drive* const handle = drive->Handle();
    // A pseudo drive's state is read as it stands, without re-assessment.
    if (!drive->IsPseudo()) {
        // A tray closed since the drive was opened, or a medium spun up, shows only after this.
        burn::burn_drive_re_assess(handle, 0);
    }
    const burn::burn_disc_status state = burn::burn_disc_get_status(handle);
    DrainMessages(L"disc::libburn::DataWriter::GetCurrentMediaStatus");
    if (const DWORD hr = NotReady(state); FAILED(hr)) {
        return hr;
    }
    switch (state) {
    // A blank overwritable medium, e.g. profile 0x1A, reports Blank plus OverwriteOnly; a blank
    // 0x11 reports Blank alone.
    case burn::BURN_DISC_BLANK:
        *status = MediaStateBlank | (IsOverwritableProfile(ProfileOf(handle)) ? MediaStateOverwriteOnly : 0);
        break;
    case burn::BURN_DISC_APPENDABLE:
        *status = MediaStateAppendable | MediaStateNonEmptySession;
        break;
    case burn::BURN_DISC_FULL:
        *status = MediaStateFinalized | MediaStateNonEmptySession;
        break;
    default:
        *status = MediaStateUnsupported;
        break;
    }
    return S_OK;
}

DWORD DataWriter::GetCurrentPhysicalMediaType(std::int32_t* type) {
    if (type == nullptr) {
        return E_POINTER;
    }
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    // No re-assessment or message drain here; an empty drive gives MediaUnknown without asking for
    // a profile.
    const burn::burn_disc_status state = burn::burn_disc_get_status(drive->Handle());
    *type = state == burn::BURN_DISC_EMPTY ? MediaUnknown
                                           : PhysicalMediaTypeOfProfile(ProfileOf(drive->Handle()));
    return S_OK;
}

DWORD DataWriter::SetForceOverwrite(bool force) {
    // libburn writes overwritable media from their start whatever they hold, so the flag has
    // nothing more to allow here; it is kept for what callers may ask.
    forceOverwrite = force;
    return S_OK;
}

DWORD DataWriter::Advise(IDataWriterEvents* sink, DWORD* cookie) {
    if (sink == nullptr || cookie == nullptr) {
        return E_POINTER;
    }
    *cookie = nextCookie++;
    sinks.emplace_back(*cookie, sink);
    return S_OK;
}

DWORD DataWriter::Unadvise(DWORD cookie) {
    const auto before = sinks.size();
    std::erase_if(sinks, [cookie](const auto& entry) { return entry.first == cookie; });
    return sinks.size() < before ? S_OK : E_INVALIDARG;
}

void DataWriter::SendEvent(std::int32_t action, double elapsed, double total) {
    EventArgs args;
    args.action = action;
    // Elapsed is truncated, total rounded and raised to at least elapsed: elapsed 12.7 and total
    // 40.4 give 12, 40, remaining 28; total 11.2 with elapsed 12.7 gives total 13, remaining 1.
    args.elapsed = static_cast<std::int32_t>(elapsed);
    // Total 0 while there is nothing to estimate from yet.
    args.total = total > 0 ? static_cast<std::int32_t>(std::lround(std::max(total, elapsed))) : 0;
    args.remaining = std::max(args.total - args.elapsed, 0);
    const std::int32_t values[4] = {args.action, args.elapsed, args.remaining, args.total};
    // An event equal in all four values to the last one sent is dropped, so the 100 ms poll
    // reaches sinks only when something visible changed.
    if (std::equal(values, values + 4, lastEvent)) {
        return;
    }
    std::copy(values, values + 4, lastEvent);
    const auto current = sinks; // a sink may disconnect itself
    for (const auto& [cookie, sink] : current) {
        sink->Update(this, &args);
    }
}

DWORD DataWriter::Write(ImageStream& image) {
    constexpr const wchar_t* function = L"disc::libburn::DataWriter::Write";
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    // Refuses a second Write on this object, e.g. one started from a sink's Update, while a burn
    // runs.
    if (writing) {
        return E_IMAPI_DF2DATA_WRITE_IN_PROGRESS;
    }
    if (image.Descriptor() < 0) {
        return E_IMAPI_DF2DATA_STREAM_NOT_SUPPORTED;
    }
    burn::burn_drive* const handle = drive->Handle();
    const burn::burn_disc_status state = burn::burn_disc_get_status(handle);
    if (const DWORD hr = NotReady(state); FAILED(hr)) {
        return hr;
    }
    if (state == burn::BURN_DISC_APPENDABLE || state == burn::BURN_DISC_FULL) {
        return E_IMAPI_DF2DATA_MEDIA_NOT_BLANK; // sequential media would get the image as a later session
    }
    if (state != burn::BURN_DISC_BLANK) {
        return E_IMAPI_DF2DATA_MEDIA_IS_NOT_SUPPORTED;
    }

    BurnJob job;
    // The duplicate lets libburn close its own descriptor without closing the image's; it shares
    // the file offset, so rewinding it rewinds the image's descriptor too, and an unseekable one
    // is refused.
    const int fd = ::dup(image.Descriptor());
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        if (fd >= 0)
            ::close(fd);
        return E_IMAPI_DF2DATA_STREAM_NOT_SUPPORTED;
    }
    job.source = burn::burn_fd_source_new(fd, -1, static_cast<off_t>(image.Size())); // owns fd now
    if (job.source == nullptr) {
        ::close(fd);
        return E_OUTOFMEMORY;
    }
    // A null fifo is tolerated: the track then reads the source directly.
    job.fifo = burn::burn_fifo_source_new(job.source, kFifoChunk, kFifoChunks, 1);
    job.disc = burn::burn_disc_create();
    job.session = burn::burn_session_create();
    job.track = burn::burn_track_create();
    job.options = burn::burn_write_opts_new(handle);
    if (!job.disc || !job.session || !job.track || !job.options) {
        DrainMessages(function);
        return E_OUTOFMEMORY;
    }
    burn::burn_track_define_data(job.track, 0, 0, 1, BURN_MODE1);
    if (burn::burn_track_set_source(job.track, job.fifo ? job.fifo : job.source) != burn::BURN_SOURCE_OK) {
        DrainMessages(function);
        return E_IMAPI_DF2DATA_STREAM_NOT_SUPPORTED;
    }
    burn::burn_session_add_track(job.session, job.track, BURN_POS_END);
    burn::burn_disc_add_session(job.disc, job.session, BURN_POS_END);
    burn::burn_write_opts_set_multi(job.options, 0); // close the disc
    burn::burn_write_opts_set_underrun_proof(job.options, 1);

    // A space of 0 or less skips the check; otherwise e.g. 4,700,000,000 bytes free against a
    // 5,000,000,000-byte image is refused before anything is written.
    const off_t space = burn::burn_disc_available_space(handle, job.options);
    if (space > 0 && static_cast<std::uint64_t>(space) < image.Size()) {
        TraceMessage(CvBase::TRACE_WARNING, function, L"the image needs %llu bytes, the medium holds %lld",
                     static_cast<unsigned long long>(image.Size()), static_cast<long long>(space));
        return E_IMAPI_DF2DATA_STREAM_TOO_LARGE_FOR_CURRENT_MEDIA;
    }
    char reasons[BURN_REASONS_LEN] = {};
    if (burn::burn_write_opts_auto_write_type(job.options, job.disc, reasons, 0) == burn::BURN_WRITE_NONE) {
        DrainMessages(function);
        TraceMessage(CvBase::TRACE_WARNING, function, L"no write mode fits: %S", reasons);
        return E_IMAPI_DF2DATA_MEDIA_IS_NOT_SUPPORTED;
    }

    // From here the flag is cleared on every exit, the refused start and a sink's exception
    // included.
    writing = true;
    // Clearing the last event makes this burn's first event go out even when it equals the last
    // one of a previous burn.
    std::fill(lastEvent, lastEvent + 4, -1);
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    SendEvent(ActionValidatingMedia, 0, 0);
    if (!StartJob(function, [&] { burn::burn_disc_write(job.options, job.disc); })) {
        writing = false;
        return E_IMAPI_RECORDER_MEDIA_BUSY;
    }
    try {
        for (;;) {
            burn::burn_progress progress{};
            const burn::burn_drive_status status = burn::burn_drive_get_status(handle, &progress);
            DrainMessages(function);
            if (status == burn::BURN_DRIVE_IDLE) {
                break;
            }
            const double seconds = elapsed();
            double total = 0;
            // Total time is extrapolated linearly from sectors done: sector 5000 of 20000 after 30
            // s gives 120 s total, 90 s remaining; before the first sector total stays 0.
            if (progress.sectors > 0 && progress.sector > 0) {
                total = seconds * progress.sectors / progress.sector;
            }
            SendEvent(ActionOf(status, progress), seconds, total);
            std::this_thread::sleep_for(kPollInterval);
        }
    } catch (...) {
        // A sink gave up: stop the burn and let libburn finish with the drive before leaving.
        burn::burn_drive_cancel(handle);
        // Waiting for idle before rethrowing means libburn has finished with the job's objects
        // when BurnJob frees them during unwinding.
        WaitUntilIdle(handle);
        DrainMessages(function);
        writing = false;
        throw;
    }
    writing = false;
    // wrote_well is read before re-assessing; the drain afterwards collects the last failure text
    // for the trace.
    const bool wroteWell = burn::burn_drive_wrote_well(handle) == 1;
    burn::burn_drive_re_assess(handle, 0);
    const Messages messages = DrainMessages(function);
    if (!wroteWell) {
        TraceMessage(CvBase::TRACE_WARNING, function, L"the burn failed: %S", messages.lastFailure.c_str());
        return E_FAIL;
    }
    const double seconds = elapsed();
    // The completion event has total equal to elapsed, so remaining is 0.
    SendEvent(ActionCompleted, seconds, seconds);
    return S_OK;
}

DWORD Eraser::SetRecorder(std::shared_ptr<IRecorder> value) {
    auto ours = DriveOf(value);
    if (!ours) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    recorder = std::move(value);
    drive = std::move(ours);
    return S_OK;
}

DWORD Eraser::SetClientName(const std::wstring& name) {
    if (!IsValidClientName(name)) {
        return E_IMAPI_ERASE_CLIENT_NAME_IS_NOT_VALID;
    }
    clientName = name;
    return S_OK;
}

DWORD Eraser::EraseMedia() {
    constexpr const wchar_t* function = L"disc::libburn::Eraser::EraseMedia";
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    burn::burn_drive* const handle = drive->Handle();
    const burn::burn_disc_status state = burn::burn_disc_get_status(handle);
    if (const DWORD hr = NotReady(state); FAILED(hr)) {
        return hr;
    }
    // A blank medium needs no job and succeeds at once.
    if (state == burn::BURN_DISC_BLANK) {
        return S_OK;
    }
    // Only full or appendable media that libburn calls erasable go on; anything else is traced
    // with its profile and reported unsupported.
    if (burn::burn_disc_erasable(handle) == 0 ||
        (state != burn::BURN_DISC_FULL && state != burn::BURN_DISC_APPENDABLE)) {
        DrainMessages(function);
        TraceMessage(CvBase::TRACE_WARNING, function, L"the medium cannot be erased (profile 0x%X)",
                     static_cast<unsigned>(ProfileOf(handle)));
        return E_IMAPI_ERASE_MEDIA_IS_NOT_SUPPORTED;
    }
    if (!StartJob(function, [&] { burn::burn_disc_erase(handle, 1); })) {
        return E_IMAPI_RECORDER_MEDIA_BUSY;
    }
    // The erase sends no events: it is awaited by polling until idle, then judged by wrote_well
    // like a burn.
    WaitUntilIdle(handle);
    const bool erased = burn::burn_drive_wrote_well(handle) == 1;
    burn::burn_drive_re_assess(handle, 0);
    const Messages messages = DrainMessages(function);
    if (!erased) {
        TraceMessage(CvBase::TRACE_WARNING, function, L"the erase failed: %S", messages.lastFailure.c_str());
        return E_IMAPI_ERASE_DRIVE_FAILED_ERASE_COMMAND;
    }
    return S_OK;
}

} // namespace disc::libburn
