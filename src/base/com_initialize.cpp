// Com::CInitializeThread: the calling thread's COM apartment for the life of a scope.
#include "base/cv_error.h"
#include "base/trace.h"
#include "base/win32_objects.h"
#include "platform/com.h"

namespace Com {
namespace {
constexpr wchar_t kFunction[] = L"Com::CInitializeThread::CInitializeThread";
} // namespace

CInitializeThread::CInitializeThread(DWORD flags) {
    result_ = CoInitializeEx(nullptr, flags);
    if (result_ == S_OK || result_ == S_FALSE) {
        initialized_ = true;
        mustUninitialize_ = true;
        return;
    }
    if (result_ == RPC_E_CHANGED_MODE) {
        // The thread keeps the model it already has; COM is usable, just not ours to undo.
        initialized_ = true;
        TraceMessage(4, kFunction, L"CoInitializeEx(0x%08X) COM-mode changed, 0x%08X", flags, result_);
        return;
    }
    TraceMessage(4, kFunction, L"Initialize COM with 0x%08X, 0x%08X", flags, result_);
    CvBase::RaiseError(result_, CV_WFILE, __LINE__, kFunction);
}

CInitializeThread::~CInitializeThread() {
    if (mustUninitialize_) {
        CoUninitialize();
    }
}

} // namespace Com
