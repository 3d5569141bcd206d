// Inside the libburn recording layer: the library's start, its messages, and the drives it
// holds, shared by every recorder object of the same address.
#pragma once
#include "platform/win32.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace burn {
struct burn_drive;
struct burn_drive_info;
} // namespace burn

namespace disc::libburn {

// Starts libburn once per process: messages queued for DrainMessages, none printed, drives
// opened without O_EXCL (exclusive access is ours to take). False when it cannot start.
bool Started();

// The thread of a finished or cancelled libburn job winds down a moment after the drive reports
// idle; until then libburn refuses new jobs on the drive. This long at most is waited for it.
inline constexpr std::chrono::milliseconds kWindDownPoll{100};
inline constexpr int kWindDownPolls = 300;

// Serialises what changes libburn's drive list: scans, opening and closing drives.
std::mutex& LibraryLock();

// What a drain of libburn's message queue found.
struct Messages {
    bool busy = false;       // a message carried EBUSY
    bool refused = false;    // the drive still had a job running and refused a new one
    bool failure = false;    // a message of severity SORRY or worse
    std::string lastFailure; // the text of the last such message
};

// Traces every queued libburn message under `function`: SORRY and worse as warnings, the rest
// as information.
Messages DrainMessages(const wchar_t* function);

// One drive libburn holds (grabbed, not exclusively) for as long as a recorder object uses it.
class Drive {
public:
    // The drive at `address` (a device file, or "stdio:" and a path), shared with the other
    // users of the same address. E_FAIL (the reason traced) when libburn cannot open it.
    static DWORD Open(const std::string& address, std::shared_ptr<Drive>& drive);
    // Whether this process holds any drive: libburn refuses to scan while it does.
    static bool AnyOpen();

    burn::burn_drive* Handle() const;
    const std::string& Address() const { return address; }
    // The device file, or the path of a pseudo drive.
    std::string Node() const;
    bool IsPseudo() const;
    // The product identification the drive reports, without trailing blanks.
    std::string Product() const;

    // Exclusive access for `owner`. With `force`, file systems of the medium that are mounted
    // are unmounted when they are what keeps the device busy. E_IMAPI_RECORDER_LOCKED when
    // another owner, program or mount holds the drive.
    DWORD Lock(const void* owner, bool force);
    DWORD Unlock(const void* owner);

private:
    friend struct DriveRegistry;
    Drive(std::string address, burn::burn_drive_info* info) : address(std::move(address)), info(info) {}

    DWORD LockNode(bool force);

    const std::string address;
    burn::burn_drive_info* const info;
    int users = 0;
    const void* owner = nullptr; // guarded by LibraryLock, like users
    int lockFd = -1;
};

} // namespace disc::libburn
