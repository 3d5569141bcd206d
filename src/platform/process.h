// Facts about the running process that the Windows code reads from the system.
#pragma once
#include "platform/win32.h"

#include <cstdint>
#include <string>

inline constexpr DWORD MAX_PATH = 260;

// Path of the running executable (from /proc/self/exe). Characters written without the zero;
// 0 on failure, the buffer's capacity when the path was cut (last error 122).
DWORD GetModuleFileNameW(void* module, wchar_t* buffer, DWORD capacity);
// Milliseconds since boot (CLOCK_MONOTONIC).
std::uint64_t GetTickCount64();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId(); // kernel thread id
// The session id of the process (getsid); false when it cannot be obtained.
bool ProcessIdToSessionId(DWORD pid, DWORD* session);

// The temporary folder with a trailing '/': TMPDIR, else TMP, else /tmp. Characters written
// without the zero; 0 on failure. This is the *shared* folder; files go into the private one.
DWORD GetTempPathW(DWORD capacity, wchar_t* buffer);

namespace platform {

// The installation folder: the folder of the running executable, with a trailing '/'.
const std::string& installation_folder();

// A folder that only the running user can use: <shared temp>/corvane-<uid>/, created 0700.
// Refused (empty result, last error 5) when it is a symlink, not a folder, owned by another
// user or open to others. Trailing '/'.
std::wstring private_temp_folder();

} // namespace platform
