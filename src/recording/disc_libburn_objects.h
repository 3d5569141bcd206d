// Inside the libburn recording layer: the objects the service makes.
#pragma once
#include "recording/disc_libburn_drive.h"
#include "recording/disc_recording.h"

#include <memory>
#include <string>
#include <vector>

namespace disc::libburn {

// The pseudo drives a service was made with: the only "stdio:" addresses it opens.
using PseudoDrives = std::shared_ptr<const std::vector<std::string>>;

class DiscMaster final : public IDiscMaster {
public:
    // Scans for drives; fails when libburn cannot scan (as while this process holds a drive).
    DWORD Scan(const PseudoDrives& pseudoDrives);
    DWORD GetCount(std::int32_t* count) override;
    DWORD GetItem(std::int32_t index, std::wstring& id) override;

private:
    std::vector<std::string> addresses;
};

class Recorder final : public IRecorder {
public:
    explicit Recorder(PseudoDrives pseudoDrives) : pseudoDrives(std::move(pseudoDrives)) {}
    ~Recorder() override;

    DWORD InitializeDiscRecorder(const std::wstring& id) override;
    DWORD GetCurrentProfiles(std::vector<std::int32_t>& profiles) override;
    DWORD GetVolumePathNames(std::vector<std::wstring>& names) override;
    DWORD GetProductId(std::wstring& product) override;
    DWORD AcquireExclusiveAccess(bool force, const std::wstring& clientName) override;
    DWORD ReleaseExclusiveAccess() override;

    // Null before InitializeDiscRecorder.
    const std::shared_ptr<Drive>& GetDrive() const { return drive; }

private:
    bool IsListed(const std::string& address) const;

    PseudoDrives pseudoDrives;
    std::shared_ptr<Drive> drive;
};

// The drive of a recorder object this layer made; null for any other recorder or none.
std::shared_ptr<Drive> DriveOf(const std::shared_ptr<IRecorder>& recorder);

class DataWriter final : public IDataWriter {
public:
    DWORD SetRecorder(std::shared_ptr<IRecorder> recorder) override;
    DWORD SetClientName(const std::wstring& name) override;
    DWORD GetCurrentMediaStatus(DWORD* status) override;
    DWORD GetCurrentPhysicalMediaType(std::int32_t* type) override;
    DWORD SetForceOverwrite(bool force) override;
    DWORD Advise(IDataWriterEvents* sink, DWORD* cookie) override;
    DWORD Unadvise(DWORD cookie) override;
    DWORD Write(ImageStream& image) override;

private:
    void SendEvent(std::int32_t action, double elapsed, double total);

    std::shared_ptr<IRecorder> recorder;
    std::shared_ptr<Drive> drive;
    std::wstring clientName;
    bool forceOverwrite = false;
    bool writing = false;
    std::vector<std::pair<DWORD, IDataWriterEvents*>> sinks;
    DWORD nextCookie = 1;
    std::int32_t lastEvent[4] = {-1, -1, -1, -1};
};

class Eraser final : public IEraser {
public:
    DWORD SetRecorder(std::shared_ptr<IRecorder> recorder) override;
    DWORD SetClientName(const std::wstring& name) override;
    DWORD EraseMedia() override;

private:
    std::shared_ptr<IRecorder> recorder;
    std::shared_ptr<Drive> drive;
    std::wstring clientName;
};

// A client name must be given, in printable characters.
bool IsValidClientName(const std::wstring& name);

} // namespace disc::libburn
