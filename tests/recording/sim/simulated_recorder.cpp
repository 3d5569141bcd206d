/*
 * Implements the simulated recording service. Service owns the Drive records, and the disc-master,
 * recorder, data-writer and eraser objects it creates each hold a reference to it, reading and
 * changing those records. Most interface methods first go through Service::Call, which counts the
 * call under an operation name and answers a scripted failure once that call number is reached, so
 * any step can be made to fail. A Recorder must be bound to a drive with InitializeDiscRecorder
 * before its other methods succeed; the writer and eraser reach that drive through SetRecorder.
 * Write replays the scripted progress steps to the advised sink and then copies the image bytes
 * onto the medium, while Sleep only moves the virtual clock that the media-status check compares
 * with readyAt.
 */
#include "sim/simulated_recorder.h"

#include "platform/text.h"
#include "recording/disc_results.h"

#include <stdexcept>
#include <unistd.h>

namespace sim {

// A value-initialised Medium has profile 0, which every method here treats as no disc: the profile
// list comes back empty and media queries answer NO_MEDIA.
Medium NoMedium() {
    return {};
}

Medium BlankCdR() {
    // Brace order follows the Medium fields: profile, physicalType, blank, writable, erasable,
    // overwritable, content. This disc is blank and writable but not erasable.
    return {0x09, disc::MediaCdR, true, true, false, false, {}};
}

// Not blank and not overwritable, so Write refuses it with MEDIA_NOT_BLANK even with force on,
// until EraseMedia marks it blank.
Medium CdRwWithData() {
    return {0x0A, disc::MediaCdRw, false, true, true, false, "old session data"};
}

// Not writable and not erasable: Write answers MEDIA_IS_NOT_SUPPORTED and EraseMedia answers
// ERASE_MEDIA_IS_NOT_SUPPORTED.
Medium DvdRom() {
    return {0x10, disc::MediaDvdRom, false, false, false, false, "pressed data"};
}

Medium BlankDvdDashR() {
    return {0x11, disc::MediaDvdDashR, true, true, false, false, {}};
}

Medium BlankDvdPlusR() {
    return {0x1B, disc::MediaDvdPlusR, true, true, false, false, {}};
}

// Overwritable with data: Write accepts it without an erase only after SetForceOverwrite(true),
// and its status carries OverwriteOnly.
Medium DvdPlusRwWithData() {
    return {0x1A, disc::MediaDvdPlusRw, false, true, true, true, "old files"};
}

// Fields are action, elapsed, remaining and total. Write sends one Update per step in this order,
// unless writeFailsAfterEvents stops it earlier.
std::vector<ProgressStep> DefaultProgress() {
    return {
        {disc::ActionValidatingMedia, 0, 0, 0},
        {disc::ActionFormattingMedia, 0, 0, 0},
        {disc::ActionInitializingHardware, 1, 0, 0},
        {disc::ActionCalibratingPower, 1, 0, 0},
        {disc::ActionWritingData, 2, 6, 8},
        {disc::ActionWritingData, 4, 4, 8},
        {disc::ActionWritingData, 6, 2, 8},
        {disc::ActionFinalization, 7, 1, 8},
        {disc::ActionCompleted, 8, 0, 8},
    };
}

namespace {

// Converts wide ids and client names to UTF-8 for the std::string log entries.
std::string Narrow(const std::wstring& text) {
    return platform::to_utf8(text);
}

// Lists service.drives in the order AddDrive added them; the GetItem index is the position in that
// vector.
class DiscMaster final : public disc::IDiscMaster {
public:
    explicit DiscMaster(Service& service) : service(service) {}
    DWORD GetCount(std::int32_t* count) override {
        // A scripted failure returns before *count is written, so the caller's value is left as it
        // was.
        if (const DWORD hr = service.Call("GetCount"); FAILED(hr)) {
            return hr;
        }
        *count = static_cast<std::int32_t>(service.drives.size());
        return S_OK;
    }
    DWORD GetItem(std::int32_t index, std::wstring& id) override {
        if (const DWORD hr = service.Call("GetItem"); FAILED(hr)) {
            return hr;
        }
        // Both negative and too-large indexes give DISP_E_BADINDEX, after the call has been
        // counted; with two drives, index 2 fails.
        if (index < 0 || static_cast<std::size_t>(index) >= service.drives.size()) {
            return disc::DISP_E_BADINDEX;
        }
        id = service.drives[static_cast<std::size_t>(index)]->id;
        return S_OK;
    }

private:
    Service& service;
};

// Models the exclusive-access lock through Drive::exclusiveOwner, which stores this Recorder's own
// address, so two Recorder objects bound to the same drive contend for it.
class Recorder final : public disc::IRecorder {
public:
    explicit Recorder(Service& service) : service(service) {}
    // A lock still held when the object dies is cleared and logged as ExclusiveAccessDropped,
    // which lets tests tell it apart from an explicit ReleaseExclusiveAccess.
    ~Recorder() override {
        if (drive && drive->exclusiveOwner == this) {
            drive->exclusiveOwner = nullptr;
            drive->exclusiveClient.clear();
            service.log.push_back("ExclusiveAccessDropped");
        }
    }
    DWORD InitializeDiscRecorder(const std::wstring& id) override {
        if (const DWORD hr = service.Call("InitializeDiscRecorder"); FAILED(hr)) {
            return hr;
        }
        // Exact id match, first drive wins. An unknown id answers E_INVALIDARG and leaves any
        // earlier binding in place.
        for (auto& candidate : service.drives) {
            if (candidate->id == id) {
                drive = candidate.get();
                service.log.push_back("InitializeDiscRecorder " + Narrow(id));
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    DWORD GetCurrentProfiles(std::vector<std::int32_t>& profiles) override {
        if (const DWORD hr = Check("GetCurrentProfiles"); FAILED(hr)) {
            return hr;
        }
        profiles.clear();
        // A drive without a disc reports an empty list rather than a list holding 0.
        if (drive->medium.profile != 0) {
            profiles.push_back(drive->medium.profile);
        }
        return S_OK;
    }
    DWORD GetVolumePathNames(std::vector<std::wstring>& names) override {
        if (const DWORD hr = Check("GetVolumePathNames"); FAILED(hr)) {
            return hr;
        }
        names = drive->volumePaths;
        return S_OK;
    }
    DWORD GetProductId(std::wstring& product) override {
        if (const DWORD hr = Check("GetProductId"); FAILED(hr)) {
            return hr;
        }
        product = drive->product;
        return S_OK;
    }
    DWORD AcquireExclusiveAccess(bool force, const std::wstring& clientName) override {
        if (const DWORD hr = Check("AcquireExclusiveAccess"); FAILED(hr)) {
            return hr;
        }
        // A lock held by another recorder is refused whatever `force` is; the holder may acquire
        // again, which replaces the client name. `force` only shows in the log entry.
        if (drive->exclusiveOwner != nullptr && drive->exclusiveOwner != this) {
            return disc::E_IMAPI_RECORDER_LOCKED;
        }
        drive->exclusiveOwner = this;
        drive->exclusiveClient = clientName;
        service.log.push_back("AcquireExclusiveAccess " + Narrow(clientName) + (force ? " force" : ""));
        return S_OK;
    }
    DWORD ReleaseExclusiveAccess() override {
        if (const DWORD hr = Check("ReleaseExclusiveAccess"); FAILED(hr)) {
            return hr;
        }
        // A non-owner's release still succeeds and is logged, but leaves the other recorder's lock
        // untouched.
        if (drive->exclusiveOwner == this) {
            drive->exclusiveOwner = nullptr;
            drive->exclusiveClient.clear();
        }
        service.log.push_back("ReleaseExclusiveAccess");
        return S_OK;
    }

    Drive* drive = nullptr;

private:
    // The scripted failure is checked first, so an unbound recorder still has its call counted
    // before it answers RECORDER_REQUIRED.
    DWORD Check(const std::string& operation) {
        const DWORD hr = service.Call(operation);
        if (FAILED(hr)) {
            return hr;
        }
        return drive ? S_OK : disc::E_IMAPI_RECORDER_REQUIRED;
    }

    Service& service;
};

// Only Recorders made by this simulation yield a drive; any other IRecorder, or null, gives
// nullptr, which the writer and eraser report as RECORDER_REQUIRED.
Drive* DriveOf(const std::shared_ptr<disc::IRecorder>& recorder) {
    const auto ours = std::dynamic_pointer_cast<Recorder>(recorder);
    return ours ? ours->drive : nullptr;
}

// Built for one progress step and alive only during sink->Update. Each getter is its own failable
// operation, so a test can fail, say, the third GetCurrentAction.
class EventArgs final : public disc::IWriteEventArgs {
public:
    EventArgs(Service& service, const ProgressStep& step) : service(service), step(step) {}
    DWORD GetCurrentAction(std::int32_t* value) override {
        return Read("GetCurrentAction", value, step.action);
    }
    DWORD GetElapsedTime(std::int32_t* value) override { return Read("GetElapsedTime", value, step.elapsed); }
    DWORD GetRemainingTime(std::int32_t* value) override {
        return Read("GetRemainingTime", value, step.remaining);
    }
    DWORD GetTotalTime(std::int32_t* value) override { return Read("GetTotalTime", value, step.total); }

private:
    // On failure *target is not written, so the sink sees whatever it held before.
    DWORD Read(const std::string& operation, std::int32_t* target, std::int32_t value) {
        if (const DWORD hr = service.Call(operation); FAILED(hr)) {
            return hr;
        }
        *target = value;
        return S_OK;
    }
    Service& service;
    ProgressStep step;
};

class DataWriter final : public disc::IDataWriter {
public:
    explicit DataWriter(Service& service) : service(service) {}
    DWORD SetRecorder(std::shared_ptr<disc::IRecorder> value) override {
        if (const DWORD hr = service.Call("SetRecorder"); FAILED(hr)) {
            return hr;
        }
        // The drive is taken before the result is decided, and the recorder is kept even when it
        // yields no drive; holding it keeps the Recorder alive, and with it any exclusive lock it
        // holds.
        drive = DriveOf(value);
        recorder = std::move(value);
        return drive ? S_OK : disc::E_IMAPI_RECORDER_REQUIRED;
    }
    DWORD SetClientName(const std::wstring& name) override {
        if (const DWORD hr = service.Call("SetClientName"); FAILED(hr)) {
            return hr;
        }
        service.log.push_back("DataWriter.ClientName " + Narrow(name));
        // The name is logged even when empty, and an empty name then answers
        // CLIENT_NAME_IS_NOT_VALID.
        return name.empty() ? disc::E_IMAPI_DF2DATA_CLIENT_NAME_IS_NOT_VALID : S_OK;
    }
    DWORD GetCurrentMediaStatus(DWORD* status) override {
        // The time is recorded before any check, so failing and unbound queries also appear in
        // statusQueries.
        service.statusQueries.push_back(service.now);
        if (const DWORD hr = Check("GetCurrentMediaStatus"); FAILED(hr)) {
            return hr;
        }
        // With readyAt 3000 and Sleep(1000) between polls, the queries at 0, 1000 and 2000 answer
        // BECOMING_READY and the one at 3000 goes on.
        if (service.now < drive->readyAt) {
            return disc::E_IMAPI_RECORDER_MEDIA_BECOMING_READY;
        }
        const Medium& medium = drive->medium;
        if (medium.profile == 0) {
            return disc::E_IMAPI_RECORDER_MEDIA_NO_MEDIA;
        }
        *status = medium.blank ? disc::MediaStateBlank
                               : (disc::MediaStateFinalized | disc::MediaStateNonEmptySession);
        if (medium.overwritable) {
            *status |= disc::MediaStateOverwriteOnly;
        }
        return S_OK;
    }
    DWORD GetCurrentPhysicalMediaType(std::int32_t* type) override {
        if (const DWORD hr = Check("GetCurrentPhysicalMediaType"); FAILED(hr)) {
            return hr;
        }
        // Unlike the status query, a drive that is not yet ready answers NO_MEDIA here.
        if (service.now < drive->readyAt || drive->medium.profile == 0) {
            return disc::E_IMAPI_RECORDER_MEDIA_NO_MEDIA;
        }
        *type = drive->medium.physicalType;
        return S_OK;
    }
    DWORD SetForceOverwrite(bool force) override {
        if (const DWORD hr = service.Call("SetForceOverwrite"); FAILED(hr)) {
            return hr;
        }
        forceOverwrite = force;
        service.log.push_back(force ? "ForceOverwrite on" : "ForceOverwrite off");
        return S_OK;
    }
    // Only one sink is kept: a second Advise replaces the first, and the cookie is always 7.
    DWORD Advise(disc::IDataWriterEvents* value, DWORD* cookie) override {
        if (const DWORD hr = service.Call("Advise"); FAILED(hr)) {
            return hr;
        }
        sink = value;
        *cookie = 7;
        service.log.push_back("Advise");
        return S_OK;
    }
    // Not routed through Call, so Unadvise is never counted and cannot be scripted to fail; a
    // cookie other than 7, or no sink, gives E_INVALIDARG.
    DWORD Unadvise(DWORD cookie) override {
        if (cookie != 7 || sink == nullptr) {
            return E_INVALIDARG;
        }
        sink = nullptr;
        service.log.push_back("Unadvise");
        return S_OK;
    }
    DWORD Write(disc::ImageStream& image) override {
        if (const DWORD hr = Check("Write"); FAILED(hr)) {
            return hr;
        }
        Medium& medium = drive->medium;
        if (medium.profile == 0) {
            return disc::E_IMAPI_RECORDER_MEDIA_NO_MEDIA;
        }
        if (!medium.writable) {
            return disc::E_IMAPI_DF2DATA_MEDIA_IS_NOT_SUPPORTED;
        }
        // A non-blank disc is written only when it is overwritable and force is on.
        if (!medium.blank && !(medium.overwritable && forceOverwrite)) {
            return disc::E_IMAPI_DF2DATA_MEDIA_NOT_BLANK;
        }
        // The failure check comes before step i is sent, so writeFailsAfterEvents 3 sends steps 0
        // to 2 and then fails, and 0 fails before any event. -1, or any value at or beyond
        // progress.size(), never fails. A failed Write leaves the medium unchanged.
        for (std::size_t i = 0; i < service.progress.size(); ++i) {
            if (static_cast<int>(i) == service.writeFailsAfterEvents) {
                service.log.push_back("Write failed");
                return service.writeFailure;
            }
            // Without a sink no events go out, but a scripted failure still fires at the same step
            // index.
            if (sink != nullptr) {
                EventArgs args(service, service.progress[i]);
                sink->Update(this, &args);
            }
        }
        // The whole image is read from offset 0 with pread, which does not move the descriptor's
        // file position. A short read answers STREAM_NOT_SUPPORTED, after all progress events have
        // been sent.
        std::string bytes(image.Size(), '\0');
        if (::pread(image.Descriptor(), bytes.data(), bytes.size(), 0) !=
            static_cast<ssize_t>(bytes.size())) {
            return disc::E_IMAPI_DF2DATA_STREAM_NOT_SUPPORTED;
        }
        // Clearing blank means a second Write onto the same disc needs overwritable plus force, or
        // an erase first.
        medium.content = std::move(bytes);
        medium.blank = false;
        ++drive->writes;
        service.log.push_back("Write " + std::to_string(image.Size()));
        return S_OK;
    }

private:
    DWORD Check(const std::string& operation) {
        const DWORD hr = service.Call(operation);
        if (FAILED(hr)) {
            return hr;
        }
        return drive ? S_OK : disc::E_IMAPI_RECORDER_REQUIRED;
    }

    Service& service;
    std::shared_ptr<disc::IRecorder> recorder;
    Drive* drive = nullptr;
    bool forceOverwrite = false;
    disc::IDataWriterEvents* sink = nullptr;
};

// SetRecorder and SetClientName are counted as "Eraser.SetRecorder" and "Eraser.SetClientName", so
// their scripted failures are kept apart from the DataWriter's; EraseMedia has a name of its own.
class Eraser final : public disc::IEraser {
public:
    explicit Eraser(Service& service) : service(service) {}
    DWORD SetRecorder(std::shared_ptr<disc::IRecorder> value) override {
        if (const DWORD hr = service.Call("Eraser.SetRecorder"); FAILED(hr)) {
            return hr;
        }
        drive = DriveOf(value);
        recorder = std::move(value);
        return drive ? S_OK : disc::E_IMAPI_RECORDER_REQUIRED;
    }
    DWORD SetClientName(const std::wstring& name) override {
        if (const DWORD hr = service.Call("Eraser.SetClientName"); FAILED(hr)) {
            return hr;
        }
        service.log.push_back("Eraser.ClientName " + Narrow(name));
        return S_OK;
    }
    // The call is counted first, then a drive is required, then erasable media. No exclusive
    // access is checked before the content is cleared.
    DWORD EraseMedia() override {
        if (const DWORD hr = service.Call("EraseMedia"); FAILED(hr)) {
            return hr;
        }
        if (drive == nullptr) {
            return disc::E_IMAPI_RECORDER_REQUIRED;
        }
        if (!drive->medium.erasable) {
            return disc::E_IMAPI_ERASE_MEDIA_IS_NOT_SUPPORTED;
        }
        drive->medium.content.clear();
        drive->medium.blank = true;
        ++drive->erases;
        service.log.push_back("EraseMedia");
        return S_OK;
    }

private:
    Service& service;
    std::shared_ptr<disc::IRecorder> recorder;
    Drive* drive = nullptr;
};

} // namespace

// The path number is the count of drives before this one, so the first is /dev/sim0. The returned
// reference survives later AddDrive calls because each Drive lives in its own heap allocation.
Drive& Service::AddDrive(const std::wstring& id, const std::wstring& product, Medium medium) {
    auto drive = std::make_unique<Drive>();
    drive->id = id;
    drive->product = product;
    drive->volumePaths = {L"/dev/sim" + std::to_wstring(drives.size())};
    drive->medium = std::move(medium);
    drives.push_back(std::move(drive));
    return *drives.back();
}

// An unknown id throws std::out_of_range instead of adding a drive.
Drive& Service::Find(const std::wstring& id) {
    for (auto& drive : drives) {
        if (drive->id == id) {
            return *drive;
        }
    }
    throw std::out_of_range("no simulated drive " + Narrow(id));
}

// A second Fail for the same operation replaces the first. Fail("Write", E_FAIL, 2) lets the first
// Write succeed and fails the second and every later one.
void Service::Fail(const std::string& operation, DWORD hr, int call) {
    failures[operation] = {hr, call};
}

// The count goes up before the check, so failed calls are counted too, and `from` is compared with
// a count that includes this call.
DWORD Service::Call(const std::string& operation) {
    const int count = ++calls[operation];
    const auto failure = failures.find(operation);
    if (failure != failures.end() && count >= failure->second.from) {
        return failure->second.hr;
    }
    return S_OK;
}

// Uses find, so asking about an operation never called answers 0 without adding an entry.
int Service::Calls(const std::string& operation) const {
    const auto found = calls.find(operation);
    return found == calls.end() ? 0 : found->second;
}

// Each factory is itself failable; on failure the out parameter is left as it was.
DWORD Service::CreateDiscMaster(std::shared_ptr<disc::IDiscMaster>& master) {
    if (const DWORD hr = Call("CreateDiscMaster"); FAILED(hr)) {
        return hr;
    }
    master = std::make_shared<DiscMaster>(*this);
    return S_OK;
}

DWORD Service::CreateRecorder(std::shared_ptr<disc::IRecorder>& recorder) {
    if (const DWORD hr = Call("CreateRecorder"); FAILED(hr)) {
        return hr;
    }
    recorder = std::make_shared<Recorder>(*this);
    return S_OK;
}

DWORD Service::CreateDataWriter(std::shared_ptr<disc::IDataWriter>& writer) {
    if (const DWORD hr = Call("CreateDataWriter"); FAILED(hr)) {
        return hr;
    }
    writer = std::make_shared<DataWriter>(*this);
    return S_OK;
}

DWORD Service::CreateEraser(std::shared_ptr<disc::IEraser>& eraser) {
    if (const DWORD hr = Call("CreateEraser"); FAILED(hr)) {
        return hr;
    }
    eraser = std::make_shared<Eraser>(*this);
    return S_OK;
}

// Nothing waits: each requested duration is recorded and added to the virtual clock.
void Service::Sleep(unsigned milliseconds) {
    sleeps.push_back(milliseconds);
    now += milliseconds;
}

ScopedService::ScopedService(std::shared_ptr<disc::IRecordingService> service) {
    disc::SetRecordingService(std::move(service));
}

// Passes nullptr to SetRecordingService, not whatever service was set before this object was made.
ScopedService::~ScopedService() {
    disc::SetRecordingService(nullptr);
}

} // namespace sim
