// COM apartments emulated per thread: how often and in which model the thread initialised COM.
#include "platform/com.h"

namespace {

struct Apartment {
    unsigned count;
    DWORD model;
};
thread_local Apartment t_apartment{};

constexpr DWORD kKnownFlags = COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

} // namespace

DWORD CoInitializeEx(void* reserved, DWORD flags) {
    if (reserved != nullptr || (flags & ~kKnownFlags) != 0)
        return E_INVALIDARG;
    const DWORD model = flags & COINIT_APARTMENTTHREADED;
    Apartment& apartment = t_apartment;
    if (apartment.count == 0) {
        apartment.count = 1;
        apartment.model = model;
        return S_OK;
    }
    // The other model is refused and not counted: the caller must not undo it.
    if (apartment.model != model)
        return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
}

void CoUninitialize() {
    Apartment& apartment = t_apartment;
    if (apartment.count > 0)
        --apartment.count;
}
