/*
 * Turns libburn's drive scan and the pseudo drive list into recorder ids, and lets a recorder
 * object open one of those ids as a shared Drive and answer queries about it. DiscMaster::Scan
 * lists addresses under LibraryLock, then lets go of every drive the scan opened, so
 * Recorder::InitializeDiscRecorder opens only its own through Drive::Open. Each recorder query
 * needs a successful InitializeDiscRecorder first, else it returns E_IMAPI_RECORDER_REQUIRED;
 * exclusive access is taken and given back with the recorder object itself as owner.
 */
#include "base/trace.h"
#include "platform/text.h"
#include "recording/disc_libburn_objects.h"
#include "recording/disc_results.h"
#include "usb/mount_table.h"

#include <libburn/libburn.h>

#include <algorithm>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

namespace disc::libburn {
namespace {

constexpr const char kPseudoPrefix[] = "stdio:";

// True only when the address begins with "stdio:", as in "stdio:/tmp/image.iso"; a "stdio:"
// further in does not count.
bool IsPseudoAddress(const std::string& address) {
    return address.rfind(kPseudoPrefix, 0) == 0;
}

// Mount points of the file systems on the block device `node`, in mount order.
std::vector<std::string> MountPointsOf(const std::string& node) {
    struct stat status {};
    // A node that cannot be stat'ed, or is not a block device (such as the regular file behind a
    // pseudo drive), has no mount points.
    if (::stat(node.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) {
        return {};
    }
    // Mount table entries are matched by the "major:minor" text of the device number, e.g. "11:0",
    // not by the node's path.
    const std::string devnum =
        std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    std::vector<std::string> points;
    for (const auto& mount : usb::ReadMountTable()) {
        if (mount.devnum == devnum) {
            points.push_back(mount.mountPoint);
        }
    }
    return points;
}

} // namespace

DWORD DiscMaster::Scan(const PseudoDrives& pseudoDrives) {
    if (!Started()) {
        return E_FAIL;
    }
    {
        std::lock_guard guard(LibraryLock());
        burn::burn_drive_info* infos = nullptr;
        unsigned int count = 0;
        int result = 0;
        // The scan is repeated, yielding between calls, while libburn answers 0; a negative answer
        // is a failed scan, a positive one a finished scan.
        while ((result = burn::burn_drive_scan(&infos, &count)) == 0) {
            std::this_thread::yield();
        }
        DrainMessages(L"disc::libburn::DiscMaster::Scan");
        if (result < 0) {
            TraceMessage(CvBase::TRACE_WARNING, L"disc::libburn::DiscMaster::Scan",
                         L"the drive scan failed (%d)", result);
            return E_FAIL;
        }
        for (unsigned int i = 0; i < count; ++i) {
            char address[BURN_DRIVE_ADR_LEN] = {};
            if (burn::burn_drive_d_get_adr(infos[i].drive, address) > 0) {
                addresses.emplace_back(address);
            }
        }
        // The scan opened the drives; recorder objects open their own one at a time.
        if (infos != nullptr) {
            for (unsigned int i = 0; i < count; ++i) {
                burn::burn_drive_info_forget(&infos[i], 0);
            }
            burn::burn_drive_info_free(infos);
        }
        DrainMessages(L"disc::libburn::DiscMaster::Scan");
    }
    // Pseudo drives follow the scanned ones, so their indexes come after every real drive.
    if (pseudoDrives) {
        addresses.insert(addresses.end(), pseudoDrives->begin(), pseudoDrives->end());
    }
    return S_OK;
}

DWORD DiscMaster::GetCount(std::int32_t* count) {
    if (count == nullptr) {
        return E_POINTER;
    }
    *count = static_cast<std::int32_t>(addresses.size());
    return S_OK;
}

DWORD DiscMaster::GetItem(std::int32_t index, std::wstring& id) {
    if (index < 0 || static_cast<std::size_t>(index) >= addresses.size()) {
        return DISP_E_BADINDEX;
    }
    id = platform::from_utf8(addresses[static_cast<std::size_t>(index)]);
    return S_OK;
}

Recorder::~Recorder() {
    if (drive) {
        // A recorder destroyed while it still holds exclusive access gives it back here.
        drive->Unlock(this);
    }
}

bool Recorder::IsListed(const std::string& address) const {
    if (IsPseudoAddress(address)) {
        return pseudoDrives &&
               std::find(pseudoDrives->begin(), pseudoDrives->end(), address) != pseudoDrives->end();
    }
    // The copy is there because libburn takes a non-const char pointer; real addresses must lie
    // under /dev/ and be ones libburn would enumerate.
    std::string candidate = address;
    return address.rfind("/dev/", 0) == 0 && burn::burn_drive_is_enumerable_adr(candidate.data()) == 1;
}

DWORD Recorder::InitializeDiscRecorder(const std::wstring& id) {
    if (drive) {
        return E_UNEXPECTED;
    }
    const std::string address = platform::to_utf8(id);
    // An id naming a "stdio:" path that the service was not made with is refused even if the file
    // exists.
    if (!IsListed(address)) {
        TraceMessage(CvBase::TRACE_WARNING, L"disc::libburn::Recorder::InitializeDiscRecorder",
                     L"%s is not a recorder", id.c_str());
        return E_INVALIDARG;
    }
    return Drive::Open(address, drive);
}

DWORD Recorder::GetCurrentProfiles(std::vector<std::int32_t>& profiles) {
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    profiles.clear();
    int count = 0;
    // current[i] marks whether all[i] is a profile of the loaded medium, e.g. count 3, all {0x1A,
    // 0x1B, 0x08}, current {1, 0, 0} gives {0x1A}; the loop also stops at 64, the size of both
    // arrays.
    int all[64] = {};
    char current[64] = {};
    burn::burn_drive_get_all_profiles(drive->Handle(), &count, all, current);
    for (int i = 0; i < count && i < 64; ++i) {
        if (current[i]) {
            profiles.push_back(all[i]);
        }
    }
    if (profiles.empty()) {
        // Pseudo drives announce no profile list, only the profile of their "medium".
        int profile = 0;
        char name[80] = {};
        if (burn::burn_disc_get_profile(drive->Handle(), &profile, name) == 1 && profile > 0) {
            profiles.push_back(profile);
        }
    }
    DrainMessages(L"disc::libburn::Recorder::GetCurrentProfiles");
    return S_OK;
}

DWORD Recorder::GetVolumePathNames(std::vector<std::wstring>& names) {
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    const std::string node = drive->Node();
    // The node always comes first, followed by each mount point of the medium, so the list is
    // never empty.
    names.assign(1, platform::from_utf8(node));
    for (const auto& point : MountPointsOf(node)) {
        names.push_back(platform::from_utf8(point));
    }
    return S_OK;
}

DWORD Recorder::GetProductId(std::wstring& product) {
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    product = platform::from_utf8(drive->Product());
    return S_OK;
}

DWORD Recorder::AcquireExclusiveAccess(bool force, const std::wstring& clientName) {
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    if (!IsValidClientName(clientName)) {
        return E_IMAPI_RECORDER_CLIENT_NAME_IS_NOT_VALID;
    }
    // This object's address is the owner, so two recorders of the same address still exclude each
    // other.
    return drive->Lock(this, force);
}

DWORD Recorder::ReleaseExclusiveAccess() {
    if (!drive) {
        return E_IMAPI_RECORDER_REQUIRED;
    }
    drive->Unlock(this);
    return S_OK;
}

std::shared_ptr<Drive> DriveOf(const std::shared_ptr<IRecorder>& recorder) {
    const auto ours = std::dynamic_pointer_cast<Recorder>(recorder);
    return ours ? ours->GetDrive() : nullptr;
}

bool IsValidClientName(const std::wstring& name) {
    // Rejects empty names and any character below 0x20 or equal to 0x7F; e.g. L"Burn\tTool" fails
    // for its tab, while characters above 0x7F pass.
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](wchar_t c) { return c >= 0x20 && c != 0x7F; });
}

} // namespace disc::libburn
