/*
 * Resolves drive indices to disks and opens their device nodes. Every index-based function first
 * goes through usb::DiskOfIndex, which maps the index to the identity bound to its number and
 * probes that disk again by name. A disk that has gone or been replaced therefore fails like a
 * missing one. GetHandle is the single opener: it accepts only block nodes directly under the
 * device root, retries while the node is busy and, for a lock, trades its first descriptor for an
 * O_EXCL one. Mount points come from the mount table through usb::MountedVolumesOf and stand in
 * for drive letters.
 */
#include "usb/drive.h"

#include "base/trace.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "usb/autorun.h"
#include "usb/block_device_info.h"
#include "usb/device_io.h"
#include "usb/drive_map.h"
#include "usb/fs_probe.h"
#include "usb/mount_table.h"
#include "usb/system_roots.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Together with RETRY_WAIT_MS, 150 attempts × 100 ms give about 15 s of retrying a busy open, the
// same span as LOCK_TIMEOUT_MS for the exclusive claim.
constexpr int ACCESS_ATTEMPTS = 150;
constexpr unsigned RETRY_WAIT_MS = 100;
constexpr std::uint64_t LOCK_TIMEOUT_MS = 15000;

std::wstring Wide(const std::string& text) {
    return platform::from_utf8(text);
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A device path must name a node directly below the device root: no symlinks, no "..".
bool IsDevicePath(const std::string& path) {
    // This is a textual check only: "/dev/sdb" passes, while "/dev/", "/dev/.x", "/dev/a/../b" and
    // "/dev//sdb" fail. Symlinks are refused later by lstat and O_NOFOLLOW.
    const std::string root = usb::Roots().dev + "/";
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0)
        return false;
    const std::string rest = path.substr(root.size());
    return rest.find("..") == std::string::npos && rest.find("//") == std::string::npos &&
           rest.front() != '.';
}

bool Retryable(int err) {
    // These are the errors GetHandle waits out; any other open error fails at once.
    return err == EBUSY || err == EACCES || err == EPERM;
}

} // namespace

namespace usb {

std::optional<DiskInfo> DiskOfIndex(int driveIndex, const wchar_t* function) {
    // The range is inclusive, 0x80 to 0xC0, and e.g. 0x82 looks up number 2. Each failure sets its
    // own last error: an invalid parameter for a bad index, and file not found for an unbound
    // number or for a disk whose device number or sequence number differs from the bound identity.
    if (driveIndex < DRIVE_INDEX_MIN || driveIndex > DRIVE_INDEX_MAX) {
        TraceMessage(1, function, L"ERROR: Bad index value %d. Please check the code!", driveIndex);
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    const auto identity = DriveIdentity(static_cast<unsigned>(driveIndex - DRIVE_INDEX_MIN));
    if (!identity) {
        TraceMessage(4, function, L"No disk is known as drive 0x%02x", driveIndex);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    auto disk = ProbeDisk(identity->name);
    if (!disk || disk->devnum != identity->devnum || disk->diskSeq != identity->diskSeq) {
        TraceMessage(4, function, L"Drive 0x%02x (%S) has gone or was replaced", driveIndex,
                     identity->name.c_str());
        SetLastError(ERROR_FILE_NOT_FOUND);
        return std::nullopt;
    }
    return disk;
}

int DriveNumberOfDisk(const DiskInfo& disk, const wchar_t* function) {
    const int number = DriveNumberFor(DiskIdentity{disk.name, disk.devnum, disk.diskSeq});
    // Rejects a negative number (none free) and any number at or above MAX_DRIVE_NUMBERS.
    if (number < 0 || number >= static_cast<int>(MAX_DRIVE_NUMBERS)) {
        TraceMessage(4, function, L"Device Number for device %s is too big (%d) - ignoring device",
                     Wide(disk.name).c_str(), number);
        return -1;
    }
    return number;
}

std::vector<MountedVolume> MountedVolumesOf(const DiskInfo& disk) {
    // The table is read once and filtered to the disk's mounts. Devices are visited whole disk
    // first, then partitions in probe order, and one mount is chosen per device. The first listed
    // mount is kept unless its root is not "/" and a later one's is, so a mount of the whole file
    // system beats a bind of a subfolder. A device with no mount adds nothing.
    std::vector<DiskMount> mounts = MountsOfDisk(disk, ReadMountTable());
    std::vector<MountedVolume> volumes;
    auto add = [&](const std::string& device) {
        const DiskMount* chosen = nullptr;
        for (const DiskMount& m : mounts)
            if (m.device == device && (!chosen || (chosen->mount.root != "/" && m.mount.root == "/")))
                chosen = &m;
        if (chosen)
            volumes.push_back({chosen->mount.mountPoint, device});
    };
    add(disk.name);
    for (const PartitionInfo& part : disk.partitions)
        add(part.name);
    return volumes;
}

} // namespace usb

std::optional<std::string> GetPhysicalName(int driveIndex) {
    const auto disk = usb::DiskOfIndex(driveIndex, L"GetPhysicalName");
    if (!disk)
        return std::nullopt;
    // The name comes from the re-probed disk; nothing is opened or checked here.
    return usb::Roots().dev + "/" + disk->name;
}

int GetHandle(const std::string& path, bool lock, bool writeAccess, bool /*writeShare*/, bool direct) {
    usb::IDeviceIo& io = usb::DeviceIo();
    struct stat st {};
    // lstat does not follow links, so a symlink to a block node does not count as a device here.
    const bool isDevice = IsDevicePath(path) && ::lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    if (!isDevice) {
        // When a well-formed path does not exist, lstat's errno (e.g. ENOENT) is kept; every other
        // rejection reads as EINVAL.
        if (!IsDevicePath(path) || ::lstat(path.c_str(), &st) == 0)
            errno = EINVAL; // not a block device node
        const DWORD code = platform::set_last_error_from_errno();
        TraceMessage(4, L"GetHandle", L"Could not open %S: %d", path.c_str(), code);
        return INVALID_HANDLE;
    }
    // O_NOFOLLOW also covers the node being swapped for a link between the lstat check and the
    // open.
    const int flags = (writeAccess ? O_RDWR : O_RDONLY) | O_NOFOLLOW | (direct ? O_DIRECT : 0);

    int fd = INVALID_HANDLE;
    for (int attempt = 1; attempt <= ACCESS_ATTEMPTS; ++attempt) {
        fd = io.Open(path, flags);
        if (fd >= 0 || !Retryable(errno))
            break;
        // errno is saved before the trace and the sleep and restored after them. The error
        // reported after the last attempt is therefore the open's, not one left behind by the
        // trace or Sleep.
        const int err = errno;
        if (attempt == 1)
            TraceMessage(1, L"GetHandle", L"Waiting for access on %S [%S]...", path.c_str(),
                         BaseName(path).c_str());
        // The wait goes through the I/O seam, so tests can run the retries without real delays.
        io.Sleep(RETRY_WAIT_MS);
        errno = err;
    }
    if (fd < 0) {
        const DWORD code = platform::set_last_error_from_errno();
        TraceMessage(4, L"GetHandle", L"Could not open %S: %d", path.c_str(), code);
        return INVALID_HANDLE;
    }
    if (writeAccess)
        TraceMessage(1, L"GetHandle", L"Opened %S for %S write access", path.c_str(),
                     lock ? "exclusive" : "shared");
    if (!lock)
        return fd;

    // The exclusive claim is a second open with O_EXCL; it succeeds only once nothing else holds
    // the device, so wait for transient holders (udev probes) as a volume lock would.
    TraceMessage(1, L"GetHandle", L"Requesting lock...");
    // The 15 s budget is measured from the first claim. Only EBUSY is waited out; any other error
    // ends the loop at once.
    const std::uint64_t start = GetTickCount64();
    int locked = INVALID_HANDLE;
    for (;;) {
        locked = io.Open(path, flags | O_EXCL);
        if (locked >= 0 || errno != EBUSY || GetTickCount64() - start >= LOCK_TIMEOUT_MS)
            break;
        io.Sleep(RETRY_WAIT_MS);
    }
    // errno is taken before Close, which may overwrite it. The plain descriptor is closed on
    // success and failure alike, so only the exclusive one is ever returned.
    const int err = errno;
    io.Close(fd);
    if (locked < 0) {
        errno = err;
        const DWORD code = platform::set_last_error_from_errno();
        TraceMessage(4, L"GetHandle", L"Could not lock access to %S: %d", path.c_str(), code);
        return INVALID_HANDLE;
    }
    return locked;
}

int GetPhysicalHandle(int driveIndex, bool lock, bool writeAccess, bool writeShare, bool direct) {
    const auto disk = usb::DiskOfIndex(driveIndex, L"GetPhysicalHandle");
    if (!disk)
        return INVALID_HANDLE;
    const std::string path = usb::Roots().dev + "/" + disk->name;
    const int fd = GetHandle(path, lock, writeAccess, writeShare, direct);
    if (fd < 0)
        return INVALID_HANDLE;
    // The node may have been handed to another disk since it was listed.
    const auto identity = usb::IdentityOfDescriptor(fd);
    // Between listing and opening, the kernel may reuse the name for another disk. The identity
    // read from the open descriptor must equal the one bound to the index; otherwise the
    // descriptor is closed and ERROR_WRONG_DISK is set.
    if (!identity || !(*identity == usb::DiskIdentity{disk->name, disk->devnum, disk->diskSeq})) {
        usb::DeviceIo().Close(fd);
        TraceMessage(4, L"GetPhysicalHandle", L"%S is no longer the disk listed as drive 0x%02x",
                     path.c_str(), driveIndex);
        SetLastError(ERROR_WRONG_DISK);
        return INVALID_HANDLE;
    }
    return fd;
}

std::optional<std::string> GetLogicalName(int driveIndex) {
    const auto disk = usb::DiskOfIndex(driveIndex, L"GetLogicalName");
    if (!disk)
        return std::nullopt;
    // Uses the first partition in probe order, or the disk itself when it has no partitions.
    const std::string& name = disk->partitions.empty() ? disk->name : disk->partitions.front().name;
    return usb::Roots().dev + "/" + name;
}

int GetDriveNumber(int fd, const std::string& path) {
    struct stat st {};
    std::optional<usb::BlockRef> ref;
    // fstat gives the device number as "major:minor" (e.g. "8:17"), which is resolved to its
    // owning disk, so a partition's descriptor yields its disk's number. A non-block descriptor,
    // an unknown device, a vanished disk or a disk with more than one slave device gives -1.
    if (usb::DeviceIo().Fstat(fd, &st) == 0 && S_ISBLK(st.st_mode))
        ref = usb::ResolveDevnum(std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
    const auto disk = ref ? usb::ProbeDisk(ref->disk) : std::nullopt;
    if (!disk) {
        TraceMessage(4, L"GetDriveNumber", L"Could not get device number for device %s: %d",
                     Wide(path).c_str(), static_cast<int>(ERROR_INVALID_HANDLE));
        return -1;
    }
    if (disk->slaves.size() > 1) {
        TraceMessage(4, L"GetDriveNumber", L"Ignoring drive '%s' as it spans multiple disks (RAID?)",
                     Wide(path).c_str());
        return -1;
    }
    return usb::DriveNumberOfDisk(*disk, L"GetDriveNumber");
}

bool GetDriveLettersAndType(int driveIndex, std::vector<std::string>* letters, unsigned* type) {
    if (letters)
        letters->clear();
    if (type)
        *type = DRIVE_UNKNOWN;
    const auto disk = usb::DiskOfIndex(driveIndex, L"_GetDriveLettersAndType");
    if (!disk)
        return false;
    // An empty table is taken as unreadable: the failure is traced and the call fails with no
    // letters.
    if (usb::ReadMountTable().empty()) {
        TraceMessage(8, L"_GetDriveLettersAndType", L"Could not read the mount table: %d",
                     static_cast<int>(ERROR_FILE_NOT_FOUND));
        return false;
    }
    // The type depends only on the disk's removable-media flag, so every mounted volume sets the
    // same value. With nothing mounted it stays DRIVE_UNKNOWN.
    for (const usb::MountedVolume& volume : usb::MountedVolumesOf(*disk)) {
        if (letters)
            letters->push_back(volume.mountPoint);
        if (type)
            *type = disk->removableMedia ? DRIVE_REMOVABLE : DRIVE_FIXED;
    }
    return true;
}

bool GetDriveLetters(int driveIndex, std::vector<std::string>& letters) {
    return GetDriveLettersAndType(driveIndex, &letters, nullptr);
}

unsigned GetDriveTypeFromIndex(int driveIndex) {
    unsigned type = DRIVE_UNKNOWN;
    // A failed lookup and an unmounted drive both give DRIVE_UNKNOWN.
    return GetDriveLettersAndType(driveIndex, nullptr, &type) ? type : DRIVE_UNKNOWN;
}

bool GetDriveLabel(int driveIndex, std::vector<std::string>& letters, std::string& label) {
    // The default is set first, so every return path leaves a label. Only a failure to read the
    // letters fails the whole call.
    label = "NO_LABEL";
    if (!GetDriveLetters(driveIndex, letters))
        return false;
    const auto disk = usb::DiskOfIndex(driveIndex, L"GetDriveLabel");
    // When the disk is gone or nothing is mounted, the letters (possibly empty) and "NO_LABEL" are
    // returned as success.
    if (letters.empty() || !disk)
        return true;
    const std::vector<usb::MountedVolume> volumes = usb::MountedVolumesOf(*disk);
    if (volumes.empty())
        return true;
    const usb::MountedVolume& first = volumes.front();

    std::optional<std::string> token;
    // autorun.inf is looked for only at the first volume's mount point, and only when media is
    // present.
    if (IsMediaPresent(driveIndex)) {
        const std::string autorun = usb::FindAutorunFile(first.mountPoint);
        if (!autorun.empty())
            token = usb::ReadAutorunToken(autorun, L"label");
    } else {
        TraceMessage(1, L"GetDriveLabel", L"Ignoring autorun.inf label for drive %S: %d",
                     first.mountPoint.c_str(), static_cast<int>(ERROR_NOT_READY));
    }
    if (token) {
        TraceMessage(1, L"GetDriveLabel", L"Using autorun.inf label for drive %S: '%S'",
                     first.mountPoint.c_str(), token->c_str());
        std::wstring wide = platform::from_utf8(*token);
        // Shortens by whole characters until the UTF-8 form fits in 260 bytes, so a multi-byte
        // character is never split. E.g. 262 bytes ending in a 3-byte character drop that
        // character and end at 259.
        while (platform::to_utf8(wide).size() > 260)
            wide.pop_back();
        label = platform::to_utf8(wide);
        return true;
    }

    std::optional<usb::FileSystemInfo> fs;
    // An unlocked, read-only open of the first volume's node; GetHandle ignores writeShare.
    const int fd = GetHandle(usb::Roots().dev + "/" + first.device, false, false, true);
    if (fd >= 0) {
        fs = usb::ProbeFileSystem(
            [fd](std::uint64_t offset, void* buffer, std::size_t size) {
                // A short or failed read counts as a failure, so the probe never sees a partly
                // filled buffer.
                return usb::DeviceIo().ReadAt(fd, buffer, size, static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(size);
            },
            0);
        usb::DeviceIo().Close(fd);
    }
    // On failure the last error is traced and "NO_LABEL" is kept; the call still returns true.
    if (fs && !fs->label.empty())
        label = fs->label;
    else
        TraceMessage(1, L"GetDriveLabel", L"Failed to read label: %d", static_cast<int>(GetLastError()));
    return true;
}

std::uint64_t GetDriveSize(int driveIndex) {
    const auto disk = usb::DiskOfIndex(driveIndex, L"GetDriveSize");
    // Returns 0 both for an unbound or replaced drive and for a disk that reports no size.
    return disk ? disk->size : 0;
}

bool IsMediaPresent(int driveIndex) {
    const auto disk = usb::DiskOfIndex(driveIndex, L"IsMediaPresent");
    // A size of 0 reads as no media, which also covers a drive that fails the lookup.
    return disk && disk->size > 0;
}
