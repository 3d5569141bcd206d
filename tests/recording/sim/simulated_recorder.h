// A simulated optical recording service for tests: recorders with scripted media, a medium
// that becomes ready at a given time of a virtual clock, scripted failures of any operation,
// scripted progress events, and a record of what was called, erased and written.
//
// Everything runs on the calling thread; Sleep only advances the virtual clock.
#pragma once
#include "recording/disc_recording.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct Medium {
    std::int32_t profile = 0; // current MMC profile; 0: no disc
    std::int32_t physicalType = disc::MediaUnknown;
    bool blank = false;
    bool writable = false;     // the recorder can burn this kind of disc
    bool erasable = false;     // rewritable media
    bool overwritable = false; // written in place (DVD+RW, DVD-RAM)
    std::string content;       // bytes on the disc
};

Medium NoMedium();
Medium BlankCdR();
Medium CdRwWithData();
Medium DvdRom();
Medium BlankDvdDashR();
Medium BlankDvdPlusR();
Medium DvdPlusRwWithData();

struct ProgressStep {
    std::int32_t action;
    std::int32_t elapsed;
    std::int32_t remaining;
    std::int32_t total;
};

// Validating, formatting, hardware initialisation, power calibration, writing at 2, 4 and 6 of
// 8 seconds, finalising at 7 of 8, completed.
std::vector<ProgressStep> DefaultProgress();

struct Drive {
    std::wstring id;
    std::wstring product;
    std::vector<std::wstring> volumePaths;
    Medium medium;
    unsigned readyAt = 0;                 // the virtual time (ms) from which the medium answers
    const void* exclusiveOwner = nullptr; // the recorder object holding exclusive access
    std::wstring exclusiveClient;
    int erases = 0;
    int writes = 0;
};

class Service final : public disc::IRecordingService {
public:
    // A recorder listed after those added before; its volume path is "/dev/sim<N>".
    Drive& AddDrive(const std::wstring& id, const std::wstring& product, Medium medium);
    Drive& Find(const std::wstring& id);

    // The `call`-th call (1-based) of `operation` and every later one answer `hr`. Operations
    // are named after the interface methods ("Write", "GetCurrentAction", "CreateDiscMaster").
    void Fail(const std::string& operation, DWORD hr, int call = 1);
    // Answer for `operation` and count it; S_OK unless a failure is due.
    DWORD Call(const std::string& operation);
    int Calls(const std::string& operation) const;

    std::vector<ProgressStep> progress = DefaultProgress();
    // Write answers `writeFailure` after sending this many events (-1: it does not fail).
    int writeFailsAfterEvents = -1;
    DWORD writeFailure = E_FAIL;

    // What happened: "<operation> <details>" in call order.
    std::vector<std::string> log;
    // The virtual clock and the times at which the media status was asked for.
    unsigned now = 0;
    std::vector<unsigned> statusQueries;
    std::vector<unsigned> sleeps;

    DWORD CreateDiscMaster(std::shared_ptr<disc::IDiscMaster>& master) override;
    DWORD CreateRecorder(std::shared_ptr<disc::IRecorder>& recorder) override;
    DWORD CreateDataWriter(std::shared_ptr<disc::IDataWriter>& writer) override;
    DWORD CreateEraser(std::shared_ptr<disc::IEraser>& eraser) override;
    void Sleep(unsigned milliseconds) override;

    std::vector<std::unique_ptr<Drive>> drives;

private:
    struct Failure {
        DWORD hr;
        int from;
    };
    std::map<std::string, Failure> failures;
    std::map<std::string, int> calls;
};

// Makes `service` the recording service for the life of the object, then restores the default.
class ScopedService {
public:
    explicit ScopedService(std::shared_ptr<disc::IRecordingService> service);
    ~ScopedService();
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;
};

} // namespace sim
