// COM apartments, per thread: the results of CoInitializeEx without COM itself.
#pragma once
#include "platform/win32.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// S_OK for the first initialisation of the thread, S_FALSE for a repeated one in the same
// model, RPC_E_CHANGED_MODE when the thread already is in the other model, E_INVALIDARG
// for unknown flags.
DWORD CoInitializeEx(void* reserved, DWORD flags);
// Undoes one successful CoInitializeEx of the calling thread.
void CoUninitialize();
