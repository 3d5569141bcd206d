/*
 * Wraps libburn drives as reference-counted Drive objects keyed by address, one per address in the
 * process. Started initialises libburn once, and LibraryLock serialises registry changes and lock
 * calls. Drive::Open grabs a drive through libburn on first use, or reuses the registered one, and
 * returns a shared_ptr whose deleter, DriveRegistry::Release, tears the drive down when its last
 * user goes. Lock adds an in-process owner claim on top of a hold on the device node, and Unlock
 * drops both. DrainMessages empties libburn's message queue into the trace.
 */
#include "recording/disc_libburn_drive.h"

#include "base/trace.h"
#include "recording/disc_results.h"
#include "usb/mount_table.h"

#include <libburn/libburn.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace disc::libburn {
namespace {

constexpr const char kPseudoPrefix[] = "stdio:";
// libburn's "a drive operation is still going on": the thread of the previous job is winding down.
constexpr int kDriveStillBusy = 0x20102;

// Maps an address to its one live Drive. Entries are raw pointers added in Open and erased in
// Release, both under LibraryLock.
std::map<std::string, Drive*>& OpenDrives() {
    static std::map<std::string, Drive*> drives;
    return drives;
}

// Unmounts, deepest first, every file system mounted from the device `device`.
void UnmountDevice(dev_t device) {
    // Built as "major:minor", e.g. "11:0", the form compared against each mount-table entry.
    const std::string devnum = std::to_string(major(device)) + ":" + std::to_string(minor(device));
    const auto mounts = usb::ReadMountTable();
    // Walks the table in reverse order, the deepest-first order the comment above names.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (it->devnum != devnum) {
            continue;
        }
        // A failed unmount is only traced; the caller learns of it when its second O_EXCL open
        // fails again.
        if (::umount2(it->mountPoint.c_str(), 0) != 0) {
            const int err = errno;
            TraceMessage(CvBase::TRACE_WARNING, L"disc::libburn::Drive::Lock", L"cannot unmount %S: %S",
                         it->mountPoint.c_str(), std::strerror(err));
        } else {
            TraceMessage(CvBase::TRACE_INFO, L"disc::libburn::Drive::Lock", L"unmounted %S",
                         it->mountPoint.c_str());
        }
    }
}

} // namespace

struct DriveRegistry {
    // Deleter of every handle Open returns; each handle counts users down once, and only the last
    // one releases. The entry leaves the registry under the lock first, so a concurrent Open for
    // the address cannot find a Drive being destroyed.
    static void Release(Drive* drive) {
        std::lock_guard guard(LibraryLock());
        if (--drive->users > 0) {
            return;
        }
        OpenDrives().erase(drive->address);
        if (drive->lockFd >= 0) {
            ::close(drive->lockFd);
        }
        // burn_drive_info_forget returns 1 when done; anything else is polled up to kWindDownPolls
        // times, kWindDownPoll apart, then the loop stops with a warning and the info is freed.
        burn::burn_drive_release(drive->info->drive, 0);
        // A job thread that is still winding down keeps the drive a moment longer.
        for (int attempt = 0; burn::burn_drive_info_forget(drive->info, 0) != 1; ++attempt) {
            if (attempt == kWindDownPolls) {
                TraceMessage(CvBase::TRACE_WARNING, L"disc::libburn::Drive::Release", L"%S stays busy",
                             drive->address.c_str());
                break;
            }
            std::this_thread::sleep_for(kWindDownPoll);
        }
        burn::burn_drive_info_free(drive->info);
        DrainMessages(L"disc::libburn::Drive::Release");
        delete drive;
    }
};

// call_once runs the setup once across threads; a failed burn_initialize leaves started false for
// good, so Open returns E_FAIL and DrainMessages returns nothing found.
bool Started() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        if (burn::burn_initialize() == 0) {
            TraceMessage(CvBase::TRACE_WARNING, L"disc::libburn::Started", L"libburn does not start");
            return;
        }
        // The queue keeps NOTE and above for DrainMessages, and libburn prints nothing itself; the
        // strings are local arrays because the calls take char*.
        char queue[] = "NOTE";
        char print[] = "NEVER";
        char prefix[] = "libburn: ";
        burn::burn_msgs_set_severities(queue, print, prefix);
        // Drives are opened shared; AcquireExclusiveAccess takes the O_EXCL hold itself, so a
        // drive whose medium is mounted can still be listed and asked about.
        burn::burn_preset_device_open(0, 0, 0);
        started = true;
    });
    return started;
}

std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}

// Traces every queued message and sums them up: a severity ranked at or above SORRY sets failure
// and keeps its text as lastFailure, an attached errno of EBUSY sets busy, and the code
// kDriveStillBusy sets refused.
Messages DrainMessages(const wchar_t* function) {
    Messages found;
    if (!Started()) {
        return found;
    }
    char sorryName[] = "SORRY";
    int sorry = 0;
    burn::burn_text_to_sev(sorryName, &sorry, 0);
    char minimum[] = "ALL";
    for (;;) {
        int code = 0;
        int err = 0;
        char text[BURN_MSGS_MESSAGE_LEN] = {};
        char severity[80] = {};
        // Any result other than 1 means the queue is empty and ends the loop.
        if (burn::burn_msgs_obtain(minimum, &code, text, &err, severity) != 1) {
            break;
        }
        int rank = 0;
        burn::burn_text_to_sev(severity, &rank, 0);
        const bool bad = rank >= sorry;
        TraceMessage(bad ? CvBase::TRACE_WARNING : CvBase::TRACE_INFO, function, L"libburn %S 0x%X: %S",
                     severity, static_cast<unsigned>(code), text);
        if (err == EBUSY) {
            found.busy = true;
        }
        if (code == kDriveStillBusy) {
            found.refused = true;
        }
        if (bad) {
            found.failure = true;
            found.lastFailure = text;
        }
    }
    return found;
}

DWORD Drive::Open(const std::string& address, std::shared_ptr<Drive>& drive) {
    if (!Started()) {
        return E_FAIL;
    }
    std::lock_guard guard(LibraryLock());
    auto& drives = OpenDrives();
    Drive* opened = nullptr;
    // A registered address reuses its Drive without a rescan; otherwise burn_drive_scan_and_grab
    // claims the drive and a new Drive enters the registry.
    if (const auto found = drives.find(address); found != drives.end()) {
        opened = found->second;
    } else {
        burn::burn_drive_info* info = nullptr;
        // The scan takes a char*, so a mutable copy is passed.
        std::string mutableAddress = address;
        const int result = burn::burn_drive_scan_and_grab(&info, mutableAddress.data(), 0);
        DrainMessages(L"disc::libburn::Drive::Open");
        if (result != 1 || info == nullptr) {
            TraceMessage(CvBase::TRACE_WARNING, L"disc::libburn::Drive::Open", L"cannot open drive %S (%d)",
                         address.c_str(), result);
            return E_FAIL;
        }
        opened = new Drive(address, info);
        drives.emplace(address, opened);
    }
    ++opened->users;
    // Every handle counts as one user; its deleter is Release, so the Drive is never deleted
    // directly.
    drive = std::shared_ptr<Drive>(opened, &DriveRegistry::Release);
    return S_OK;
}

bool Drive::AnyOpen() {
    std::lock_guard guard(LibraryLock());
    return !OpenDrives().empty();
}

burn::burn_drive* Drive::Handle() const {
    return info->drive;
}

bool Drive::IsPseudo() const {
    return address.rfind(kPseudoPrefix, 0) == 0;
}

std::string Drive::Node() const {
    // sizeof counts the terminating NUL, so 6 characters go: "stdio:/tmp/img" gives "/tmp/img".
    return IsPseudo() ? address.substr(sizeof kPseudoPrefix - 1) : address;
}

std::string Drive::Product() const {
    // The fixed product field may lack a terminator, so strnlen bounds it; trailing padding is
    // trimmed, e.g. "DVDRW  " gives "DVDRW".
    std::string product(info->product, strnlen(info->product, sizeof info->product));
    while (!product.empty() && (product.back() == ' ' || product.back() == '\0')) {
        product.pop_back();
    }
    return product;
}

// The same owner locking again succeeds at once, and another owner gets E_IMAPI_RECORDER_LOCKED
// without the device being touched. owner is set only when LockNode succeeds, so a failed hold can
// be retried.
DWORD Drive::Lock(const void* who, bool force) {
    std::lock_guard guard(LibraryLock());
    if (owner == who) {
        return S_OK;
    }
    if (owner != nullptr) {
        TraceMessage(CvBase::TRACE_WARNING, L"disc::libburn::Drive::Lock",
                     L"%S is held by another recorder object of this process", address.c_str());
        return E_IMAPI_RECORDER_LOCKED;
    }
    const DWORD hr = LockNode(force);
    if (SUCCEEDED(hr)) {
        owner = who;
    }
    return hr;
}

DWORD Drive::LockNode(bool force) {
    const std::string node = Node();
    struct stat status {};
    if (::stat(node.c_str(), &status) != 0) {
        // A pseudo drive's file comes into being with the first write; there is nothing to hold yet.
        return IsPseudo() && errno == ENOENT ? S_OK : E_FAIL;
    }
    int fd = -1;
    int err = 0;
    if (S_ISBLK(status.st_mode)) {
        // O_EXCL on a block device fails while it is mounted or held exclusively by another program.
        fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
        err = fd < 0 ? errno : 0;
        // With force, a busy device has its mounts removed and the open is tried once more;
        // without it, EBUSY ends in E_IMAPI_RECORDER_LOCKED.
        if (fd < 0 && err == EBUSY && force) {
            UnmountDevice(status.st_rdev);
            fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
            err = fd < 0 ? errno : 0;
        }
    } else if (S_ISREG(status.st_mode)) {
        fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        err = fd < 0 ? errno : 0;
        // The flock lasts as long as lockFd stays open; Unlock or Release close it.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // A lock held elsewhere reports EBUSY, so a pseudo drive in use maps to
            // E_IMAPI_RECORDER_LOCKED just like a busy device.
            err = errno == EWOULDBLOCK ? EBUSY : errno;
            ::close(fd);
            fd = -1;
        }
    } else {
        return S_OK; // a SCSI generic node: libburn's own open is all there is
    }
    if (fd < 0) {
        TraceMessage(CvBase::TRACE_WARNING, L"disc::libburn::Drive::Lock", L"cannot hold %S: %S",
                     node.c_str(), std::strerror(err));
        return err == EBUSY ? E_IMAPI_RECORDER_LOCKED : E_FAIL;
    }
    lockFd = fd;
    return S_OK;
}

// Only the current owner can unlock; any other caller gets S_FALSE and nothing changes. Closing
// lockFd drops the O_EXCL hold or the flock.
DWORD Drive::Unlock(const void* who) {
    std::lock_guard guard(LibraryLock());
    if (owner != who) {
        return S_FALSE;
    }
    owner = nullptr;
    if (lockFd >= 0) {
        ::close(lockFd);
        lockFd = -1;
    }
    return S_OK;
}

} // namespace disc::libburn
