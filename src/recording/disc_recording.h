// The optical recording layer: recorders, their discovery, the data writer and the eraser.
//
// Every operation answers a result code (disc_results.h): S_OK or a failure; nothing here
// throws except for lack of memory, and exceptions thrown by an event sink, which a data writer
// lets through once the recorder is idle again. Objects come from an IRecordingService, so a
// simulated recorder can stand in for the real one (libburn, disc_libburn.h).
#pragma once
#include "platform/win32.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace disc {

// The physical type of the medium in a recorder.
enum PhysicalMediaType : std::int32_t {
    MediaUnknown = 0, // no medium, or one that is not recognised
    MediaCdRom = 1,
    MediaCdR = 2,
    MediaCdRw = 3,
    MediaDvdRom = 4,
    MediaDvdRam = 5,
    MediaDvdPlusR = 6,
    MediaDvdPlusRw = 7,
    MediaDvdPlusRDualLayer = 8,
    MediaDvdDashR = 9,
    MediaDvdDashRw = 10,
    MediaDvdDashRDualLayer = 11,
    MediaDisk = 12, // a randomly writable disk or file
    MediaDvdPlusRwDualLayer = 13,
    MediaHdDvdRom = 14,
    MediaHdDvdR = 15,
    MediaHdDvdRam = 16,
    MediaBdRom = 17,
    MediaBdR = 18,
    MediaBdRe = 19,
};

// Bits of the media status a data writer reports.
inline constexpr DWORD MediaStateOverwriteOnly = 0x1;
inline constexpr DWORD MediaStateBlank = 0x2;
inline constexpr DWORD MediaStateAppendable = 0x4;
inline constexpr DWORD MediaStateFinalSession = 0x8;
inline constexpr DWORD MediaStateNonEmptySession = 0x1000;
inline constexpr DWORD MediaStateWriteProtected = 0x2000;
inline constexpr DWORD MediaStateFinalized = 0x4000;
inline constexpr DWORD MediaStateUnsupported = 0x8000;

// What a data writer is doing when it sends a progress event.
enum WriteAction : std::int32_t {
    ActionValidatingMedia = 0,
    ActionFormattingMedia = 1,
    ActionInitializingHardware = 2,
    ActionCalibratingPower = 3,
    ActionWritingData = 4,
    ActionFinalization = 5,
    ActionCompleted = 6,
};

// One optical recorder. Made empty by IRecordingService::CreateRecorder and bound to a drive by
// InitializeDiscRecorder; every other operation fails with E_IMAPI_RECORDER_REQUIRED before that.
class IRecorder {
public:
    virtual ~IRecorder() = default;

    // `id` is one of the identifiers an IDiscMaster lists.
    virtual DWORD InitializeDiscRecorder(const std::wstring& id) = 0;
    // The MMC profiles that are current for the medium in the drive (none without a medium).
    virtual DWORD GetCurrentProfiles(std::vector<std::int32_t>& profiles) = 0;
    // The recorder's device node first, then the mount points of its medium, if any.
    virtual DWORD GetVolumePathNames(std::vector<std::wstring>& names) = 0;
    virtual DWORD GetProductId(std::wstring& product) = 0;
    // Keeps other users (other programs, other recorder objects) off the drive until released.
    // `force` takes the drive even when a file system of its medium is mounted, unmounting it.
    // E_IMAPI_RECORDER_LOCKED when someone else holds it.
    virtual DWORD AcquireExclusiveAccess(bool force, const std::wstring& clientName) = 0;
    virtual DWORD ReleaseExclusiveAccess() = 0;
};

// The list of recorders, taken when the object is made.
class IDiscMaster {
public:
    virtual ~IDiscMaster() = default;
    virtual DWORD GetCount(std::int32_t* count) = 0;
    // The unique identifier of the recorder at `index` (0 to count - 1; else DISP_E_BADINDEX).
    virtual DWORD GetItem(std::int32_t index, std::wstring& id) = 0;
};

// The image to burn: a file opened for reading.
class ImageStream {
public:
    ImageStream() = default;
    ~ImageStream();
    ImageStream(const ImageStream&) = delete;
    ImageStream& operator=(const ImageStream&) = delete;

    // S_OK, or the HRESULT of the Win32 error that kept the file from opening.
    DWORD Open(const std::wstring& path);
    int Descriptor() const { return fd; }
    std::uint64_t Size() const { return size; }
    const std::wstring& Path() const { return path; }

private:
    int fd = -1;
    std::uint64_t size = 0;
    std::wstring path;
};

// The arguments of a data writer's progress event; times in whole seconds.
class IWriteEventArgs {
public:
    virtual DWORD GetCurrentAction(std::int32_t* action) = 0; // a WriteAction
    virtual DWORD GetElapsedTime(std::int32_t* seconds) = 0;
    virtual DWORD GetRemainingTime(std::int32_t* seconds) = 0;
    virtual DWORD GetTotalTime(std::int32_t* seconds) = 0;

protected:
    ~IWriteEventArgs() = default;
};

class IDataWriter;

// Receives a data writer's progress events on the thread that called IDataWriter::Write.
// `progress` may be null (an event without write arguments).
class IDataWriterEvents {
public:
    virtual void Update(IDataWriter* sender, IWriteEventArgs* progress) = 0;

protected:
    ~IDataWriterEvents() = default;
};

class IDataWriter {
public:
    virtual ~IDataWriter() = default;

    virtual DWORD SetRecorder(std::shared_ptr<IRecorder> recorder) = 0;
    virtual DWORD SetClientName(const std::wstring& name) = 0;
    // E_IMAPI_RECORDER_MEDIA_BECOMING_READY, _FORMAT_IN_PROGRESS and _BUSY: try again later.
    virtual DWORD GetCurrentMediaStatus(DWORD* status) = 0;
    virtual DWORD GetCurrentPhysicalMediaType(std::int32_t* type) = 0;
    // Write over an overwritable medium that already holds data.
    virtual DWORD SetForceOverwrite(bool force) = 0;
    // The sink stays connected until Unadvise with the cookie; the writer does not own it.
    virtual DWORD Advise(IDataWriterEvents* sink, DWORD* cookie) = 0;
    virtual DWORD Unadvise(DWORD cookie) = 0;
    // Burns the whole stream from the start of the medium and closes the disc; blocks until
    // done, sending progress events meanwhile.
    virtual DWORD Write(ImageStream& image) = 0;
};

class IEraser {
public:
    virtual ~IEraser() = default;
    virtual DWORD SetRecorder(std::shared_ptr<IRecorder> recorder) = 0;
    virtual DWORD SetClientName(const std::wstring& name) = 0;
    // Blanks the medium; blocks until done.
    virtual DWORD EraseMedia() = 0;
};

// Makes the layer's objects, and owns the clock that waits between media polls.
class IRecordingService {
public:
    virtual ~IRecordingService() = default;
    virtual DWORD CreateDiscMaster(std::shared_ptr<IDiscMaster>& master) = 0;
    virtual DWORD CreateRecorder(std::shared_ptr<IRecorder>& recorder) = 0;
    virtual DWORD CreateDataWriter(std::shared_ptr<IDataWriter>& writer) = 0;
    virtual DWORD CreateEraser(std::shared_ptr<IEraser>& eraser) = 0;
    virtual void Sleep(unsigned milliseconds) = 0;
};

// The service the device code uses: the one set last, else the libburn service, made on first
// use. Setting null goes back to the libburn service.
std::shared_ptr<IRecordingService> GetRecordingService();
void SetRecordingService(std::shared_ptr<IRecordingService> service);

} // namespace disc
