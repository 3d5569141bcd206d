/*
 * Hands out the libburn recording objects, each sharing one unchangeable list of pseudo drives
 * fixed when MakeLibburnService makes the service. A disc master is returned only after its scan
 * succeeds and a recorder only once libburn has started; data writers and erasers are made without
 * checks, since they do nothing until given one of this layer's recorders.
 */
#include "recording/disc_libburn.h"

#include "recording/disc_libburn_objects.h"

#include <chrono>
#include <thread>

namespace disc {
namespace {

class LibburnService final : public IRecordingService {
public:
    explicit LibburnService(std::vector<std::string> pseudo)
        : pseudoDrives(std::make_shared<const std::vector<std::string>>(std::move(pseudo))) {}

    DWORD CreateDiscMaster(std::shared_ptr<IDiscMaster>& master) override {
        auto scanned = std::make_shared<libburn::DiscMaster>();
        // On failure master keeps its previous value and the half-made object is dropped.
        const DWORD hr = scanned->Scan(pseudoDrives);
        if (SUCCEEDED(hr)) {
            master = std::move(scanned);
        }
        return hr;
    }
    DWORD CreateRecorder(std::shared_ptr<IRecorder>& recorder) override {
        if (!libburn::Started()) {
            return E_FAIL;
        }
        recorder = std::make_shared<libburn::Recorder>(pseudoDrives);
        return S_OK;
    }
    DWORD CreateDataWriter(std::shared_ptr<IDataWriter>& writer) override {
        writer = std::make_shared<libburn::DataWriter>();
        return S_OK;
    }
    DWORD CreateEraser(std::shared_ptr<IEraser>& eraser) override {
        eraser = std::make_shared<libburn::Eraser>();
        return S_OK;
    }
    void Sleep(unsigned milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

private:
    libburn::PseudoDrives pseudoDrives;
};

} // namespace

std::shared_ptr<IRecordingService> MakeLibburnService(std::vector<std::string> pseudoDrives) {
    return std::make_shared<LibburnService>(std::move(pseudoDrives));
}

} // namespace disc
