/*
 * Runs the drive steps for image creation: listing offerable drives, reading a drive's partition
 * data, taking an exclusive writable handle and unmounting its volumes. Each step after listing
 * runs inside usb::RunStep with the callback and a step identifier. Failures are traced and raised
 * as CV errors carrying the last error code, or a fallback when none is set.
 * DismountPhysicalDriveVolumes refuses a disk with holders before unmounting anything, then opens
 * each volume and hands its descriptor to UnmountVolume, which finds the volume's mounts by device
 * number and removes them innermost first.
 */
#include "base/seh_catcher.h"
#include "base/trace.h"
#include "platform/last_error.h"
#include "platform/text.h"
#include "usb/device_io.h"
#include "usb/discovery.h"
#include "usb/drive.h"
#include "usb/mount_table.h"
#include "usb/removable.h"
#include "usb/step_events.h"
#include "usb/system_roots.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// ERROR_SUCCESS means no reason was recorded, so the fallback is used; any other code is passed
// through.
DWORD LastErrorOr(DWORD fallback) {
    const DWORD code = GetLastError();
    return code != ERROR_SUCCESS ? code : fallback;
}

} // namespace

std::vector<RemovableDevice> resq::RemovableDevices() {
    // Discovery walks outside data (sysfs, mount table, files on sticks): faults become errors.
    CvBase::CSehCatcher sehCatcher;
    CvBase::CRTLTranslator rtlTranslator;
    try {
        DeviceMap map;
        std::vector<RemovableDevice> devices;
        if (!GetDevices(map)) {
            TraceMessage(4, L"resq::RemovableDevices", L"Failed to get devices");
            return devices;
        }
        // GetDevices names a drive with several mounted volumes "Multiple Volumes (...) (...)
        // [size]". This prefix is removed, leaving the mount-point list and the size.
        static const std::wstring multiple = L"Multiple Volumes ";
        // The map is keyed by the UTF-8 name, so devices come out sorted byte-wise by name, not by
        // drive number.
        for (const auto& [key, index] : map) {
            RemovableDevice device;
            device.name = platform::from_utf8(key);
            if (device.name.compare(0, multiple.size(), multiple) == 0)
                device.name.erase(0, multiple.size());
            // Converts the index back to the physical drive number, e.g. 0x82 gives 2. The
            // identity is copied only when the number is still bound; otherwise it keeps its
            // default.
            device.driveNumber = static_cast<std::uint32_t>(index - DRIVE_INDEX_MIN);
            if (const auto identity = usb::DriveIdentity(device.driveNumber))
                device.identity = *identity;
            devices.push_back(std::move(device));
        }
        return devices;
    } catch (CvBase::CCvError& error) {
        TraceMessage(4, L"resq::RemovableDevices", L"%s", error.GetDump());
        throw;
    } catch (...) {
        TraceMessage(4, L"resq::RemovableDevices", L"Unknown exception");
        throw;
    }
}

void resq::PhysicalDriveInformation(std::uint32_t driveNumber, DriveInformation& info,
                                    const ImageCreationCallback& callback) {
    constexpr const wchar_t* FN = L"resq::PhysicalDriveInformation";
    usb::RunStep(callback, ReadDriveInformation, [&] {
        // Reset first, so a raise leaves none of an earlier drive's fields behind.
        info = DriveInformation{};
        std::string fileSystemName;
        // A stale code must not pose as the reason; with none, the drive simply has no usable
        // partition, which must still read as a failure.
        SetLastError(ERROR_SUCCESS);
        if (!GetDrivePartitionData(DRIVE_INDEX_MIN + static_cast<int>(driveNumber), fileSystemName, 32,
                                   info)) {
            // Example: for a drive with no usable partition, GetDrivePartitionData returns false
            // with the code still ERROR_SUCCESS, so ERROR_UNRECOGNIZED_MEDIA is raised.
            const DWORD code = LastErrorOr(ERROR_UNRECOGNIZED_MEDIA);
            TraceMessage(4, FN, L"%s(), 0x%08X", L"GetDrivePartitionData", code);
            CV_RAISE(code, FN);
        }
        if (!ComputeClusterSizes(info)) {
            TraceMessage(4, FN, L"No file system is selectable for this drive");
            CV_RAISE(ERROR_WRONG_DISK, FN);
        }
        // The search runs from the last label down. An empty name, or one that matches no entry of
        // FileSystemLabel, leaves -1.
        info.fileSystem = -1;
        for (int i = FS_MAX - 1; i >= 0 && !fileSystemName.empty(); --i)
            if (fileSystemName == FileSystemLabel[i]) {
                info.fileSystem = i;
                break;
            }
        SetClusterSizes(FS_FAT32, info);
        return 0;
    });
}

DriveHandle resq::AcquirePhysicalDrive(std::uint32_t driveNumber, const ImageCreationCallback& callback) {
    constexpr const wchar_t* FN = L"resq::AcquirePhysicalDrive";
    return usb::RunStep(callback, AcquireDrive, [&] {
        const int index = DRIVE_INDEX_MIN + static_cast<int>(driveNumber);
        // The identity is read before opening. Both the identity and the descriptor are needed; if
        // either is missing, the step raises with the last error or ERROR_FILE_NOT_FOUND.
        const auto identity = usb::DriveIdentity(driveNumber);
        // The open is exclusive, writable and uses O_DIRECT. The lock fails while anything still
        // holds the device, such as a mounted partition, so the volumes must be unmounted first,
        // e.g. by DismountPhysicalDriveVolumes.
        const int fd = GetPhysicalHandle(index, true, true, false, true);
        if (fd < 0 || !identity) {
            const DWORD code = LastErrorOr(ERROR_FILE_NOT_FOUND);
            TraceMessage(4, FN, L"Unable to access %S (drive %lu), 0x%08X",
                         identity ? identity->name.c_str() : "?", static_cast<unsigned long>(driveNumber),
                         code);
            CV_RAISE(code, FN);
        }
        return DriveHandle(fd, true, usb::Roots().dev + "/" + identity->name, true, *identity);
    });
}

std::vector<DriveHandle> resq::DismountPhysicalDriveVolumes(std::uint32_t driveNumber,
                                                            const ImageCreationCallback& callback) {
    constexpr const wchar_t* FN = L"resq::DismountPhysicalDriveVolumes";
    return usb::RunStep(callback, DismountVolumes, [&] {
        const auto disk = usb::DiskOfIndex(DRIVE_INDEX_MIN + static_cast<int>(driveNumber), FN);
        if (!disk) {
            const DWORD code = LastErrorOr(ERROR_FILE_NOT_FOUND);
            TraceMessage(8, FN, L"Unable to find drive %lu, 0x%08X", static_cast<unsigned long>(driveNumber),
                         code);
            CV_RAISE(code, FN);
        }
        // A partition built upon (an open encrypted volume, a RAID or LVM member) cannot be given
        // up by unmounting; say so before anything is unmounted.
        auto heldBy = [&](const std::string& name, const std::vector<std::string>& holders) {
            if (holders.empty())
                return;
            TraceMessage(8, FN, L"Unable to lock volume %S, 0x%08X", (usb::Roots().dev + "/" + name).c_str(),
                         ERROR_BUSY);
            TraceMessage(8, FN, L"  %S is in use by %S", name.c_str(), holders.front().c_str());
            CV_RAISE(ERROR_BUSY, FN);
        };
        heldBy(disk->name, disk->holders);
        for (const usb::PartitionInfo& part : disk->partitions)
            heldBy(part.name, part.holders);

        // The disk itself counts as a volume only when a file system is mounted from it directly.
        std::vector<std::string> names;
        // The disk itself is added only when a mount's device is the disk. Partitions are all
        // added whether mounted or not; UnmountVolume succeeds for one with no mounts.
        for (const usb::DiskMount& m : usb::MountsOfDisk(*disk, usb::ReadMountTable()))
            if (m.device == disk->name) {
                names.push_back(disk->name);
                break;
            }
        for (const usb::PartitionInfo& part : disk->partitions)
            names.push_back(part.name);

        std::vector<DriveHandle> volumes;
        for (const std::string& name : names) {
            const std::string path = usb::Roots().dev + "/" + name;
            // The open is read-only and unlocked, because a lock would fail while the volume is
            // still mounted.
            DriveHandle volume(GetHandle(path, false, false, false), true, path);
            if (!volume.IsValid()) {
                const DWORD code = LastErrorOr(ERROR_FILE_NOT_FOUND);
                TraceMessage(8, FN, L"Unable to open volume %S, 0x%08X", path.c_str(), code);
                CV_RAISE(code, FN);
            }
            // The step stops at the first volume that will not unmount; volumes earlier in the
            // list stay unmounted.
            if (!UnmountVolume(volume.Get())) {
                const DWORD code = LastErrorOr(ERROR_BUSY);
                TraceMessage(8, FN, L"Unable to unmount volume %S, 0x%08X", path.c_str(), code);
                TraceMessage(8, FN, L"The volume is in use; nothing was written to the drive");
                CV_RAISE(code, FN);
            }
            volume.Release();
            volumes.push_back(std::move(volume));
        }
        return volumes;
    });
}

bool UnmountVolume(int volumeHandle) {
    // fstat gives the device number as "major:minor", which is resolved to the kernel name of the
    // partition, or of the disk for a whole-disk node.
    struct stat st {};
    if (usb::DeviceIo().Fstat(volumeHandle, &st) != 0 || !S_ISBLK(st.st_mode)) {
        const DWORD code = platform::set_last_error_from_errno();
        TraceMessage(8, L"UnmountVolume", L"Could not unmount drive: %d", static_cast<int>(code));
        return false;
    }
    const std::string devnum = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const auto ref = usb::ResolveDevnum(devnum);
    const std::string name = ref ? (ref->partition.empty() ? ref->disk : ref->partition) : std::string();
    // A mount matches by device number. When the mount reports an anonymous "0:" number, it
    // matches instead by its source being /dev/<name>; with an empty name, only the device number
    // can match. The table is read again on each call, so the check after unmounting sees the
    // current state.
    auto mountsOfVolume = [&] {
        std::vector<usb::MountEntry> found;
        for (const usb::MountEntry& m : usb::ReadMountTable())
            if (m.devnum == devnum ||
                (!name.empty() && m.devnum.rfind("0:", 0) == 0 && m.source == "/dev/" + name))
                found.push_back(m);
        return found;
    };

    std::vector<usb::MountEntry> mounts = mountsOfVolume();
    // Innermost (latest) mounts first, so stacked mounts come off cleanly.
    std::reverse(mounts.begin(), mounts.end());
    // EINVAL and ENOENT (no longer a mount point, or gone) are passed over. Any other error, such
    // as EBUSY for a mount in use, stops the loop and leaves the remaining mounts in place.
    for (const usb::MountEntry& m : mounts) {
        if (usb::DeviceIo().Unmount(m.mountPoint) != 0 && errno != EINVAL && errno != ENOENT) {
            const DWORD code = platform::set_last_error_from_errno();
            TraceMessage(8, L"UnmountVolume", L"Could not unmount drive: %d", static_cast<int>(code));
            TraceMessage(8, L"UnmountVolume", L"  %S is mounted at %S and in use", m.source.c_str(),
                         m.mountPoint.c_str());
            return false;
        }
    }
    // After the loop the table is read again, and any mount still listed for the volume is
    // reported as ERROR_BUSY.
    if (!mountsOfVolume().empty()) {
        SetLastError(ERROR_BUSY);
        TraceMessage(8, L"UnmountVolume", L"Could not unmount drive: %d", static_cast<int>(ERROR_BUSY));
        return false;
    }
    return true;
}
