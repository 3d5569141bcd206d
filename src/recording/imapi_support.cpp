#include "recording/imapi_support.h"

#include "base/trace.h"
#include "recording/dvd_device.h"
#include "recording/imapi_error.h"

#include <mutex>

bool CImapiSupport::IsSupportedProfile(std::int32_t profile) {
    switch (profile) {
    case 0x09: // CD recordable
    case 0x0A: // CD rewritable
    case 0x11: // DVD-R
    case 0x12: // DVD-RAM
    case 0x13: // DVD-RW restricted overwrite
    case 0x14: // DVD-RW sequential
    case 0x15: // DVD-R dual layer sequential
    case 0x16: // DVD-R dual layer jump
    case 0x1A: // DVD+RW
    case 0x21: // DDCD recordable
    case 0x22: // DDCD rewritable
    case 0x2A: // DVD+RW dual layer
    case 0x41: // BD-R sequential
    case 0x42: // BD-R random recording
    case 0x43: // BD-RE
    case 0x51: // HD DVD-R
    case 0x52: // HD DVD-RAM
        return true;
    default:
        return false;
    }
}

bool CImapiSupport::IsRecorderSupported(disc::IRecorder& recorder) {
    std::vector<std::int32_t> profiles;
    IMAPI_CHECK(recorder.GetCurrentProfiles(profiles), L"CImapiSupport::IsRecorderSupported");
    for (const std::int32_t profile : profiles) {
        if (IsSupportedProfile(profile)) {
            return true;
        }
    }
    return false;
}

void CImapiSupport::EnumerateRecorders(std::vector<std::shared_ptr<CRecordingDevice>>& list) {
    CFuncTraceContext trace(L"CImapiSupport::EnumerateRecorders", CV_WFILE, __LINE__);
    constexpr const wchar_t* function = L"CImapiSupport::EnumerateRecorders";
    const auto service = disc::GetRecordingService();
    std::shared_ptr<disc::IDiscMaster> master;
    IMAPI_CHECK(service->CreateDiscMaster(master), function);
    std::int32_t count = 0;
    IMAPI_CHECK(master->GetCount(&count), function);
    for (std::int32_t index = 0; index < count; ++index) {
        std::wstring id;
        IMAPI_CHECK(master->GetItem(index, id), function);
        std::shared_ptr<disc::IRecorder> recorder;
        IMAPI_CHECK(service->CreateRecorder(recorder), function);
        IMAPI_CHECK(recorder->InitializeDiscRecorder(id), function);
        if (IsRecorderSupported(*recorder)) {
            recorder.reset(); // the device opens the recorder again to name it
            list.push_back(std::make_shared<CDvdDevice>(id));
        }
    }
}

std::shared_ptr<CImapiSupport> GetImapiSupport() {
    static const std::shared_ptr<CImapiSupport> instance = std::make_shared<CImapiSupport>();
    return instance;
}
