// The calling thread's last-error value, holding Win32 codes, and the one table that turns
// errno values into them.
#pragma once
#include "platform/win32.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace platform {

// Win32 code for an errno value. 0 maps to 0; an errno without a counterpart maps to
// ERROR_GEN_FAILURE, never to 0, so a failure can never read as success.
DWORD win32_from_errno(int err);

// SetLastError(win32_from_errno(errno)); returns the code it set.
DWORD set_last_error_from_errno();

// Keeps the thread's last-error value across a scope (tracing must not disturb it).
class LastErrorKeeper {
public:
    LastErrorKeeper() : saved_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    DWORD saved_;
};

} // namespace platform
