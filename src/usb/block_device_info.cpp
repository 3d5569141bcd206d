/*
 * Queries an open block device through the replaceable DeviceIo() layer. QueryBlockGeometry reads
 * size, sector size and geometry, filling in a standard geometry when the driver has none.
 * IdentityOfDescriptor maps the descriptor's device number to a whole disk and adds a disk
 * sequence number.
 */
#include "usb/block_device_info.h"

#include "usb/device_io.h"
#include "usb/sysfs_probe.h"

#include <cerrno>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#ifndef BLKGETDISKSEQ
// With this request number, a kernel without support fails the ioctl and the ProbeDisk fallback
// below supplies the value.
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

namespace usb {

bool QueryBlockGeometry(int fd, BlockGeometry& geometry) {
    IDeviceIo& io = DeviceIo();
    geometry = {};
    std::uint64_t size = 0;
    int sectorSize = 0;
    if (io.Ioctl(fd, BLKGETSIZE64, &size) != 0 || io.Ioctl(fd, BLKSSZGET, &sectorSize) != 0)
        return false;
    geometry.size = size;
    // A non-positive sector size is stored as 0.
    geometry.sectorSize = sectorSize > 0 ? static_cast<unsigned>(sectorSize) : 0;

    hd_geometry hd{};
    if (io.Ioctl(fd, HDIO_GETGEO, &hd) == 0 && hd.heads != 0 && hd.sectors != 0) {
        geometry.tracksPerCylinder = hd.heads;
        geometry.sectorsPerTrack = hd.sectors;
    } else {
        geometry.tracksPerCylinder = 255;
        geometry.sectorsPerTrack = 63;
        geometry.synthesized = true;
    }
    // The 16-bit cylinder count of HDIO_GETGEO overflows on any modern disk; compute it.
    const std::uint64_t perCylinder = std::uint64_t(geometry.tracksPerCylinder) * geometry.sectorsPerTrack *
                                      (geometry.sectorSize ? geometry.sectorSize : 512);
    // A 16 GiB device (17179869184 bytes) with 255 × 63 × 512 = 8225280 bytes per cylinder gives
    // 2088 cylinders; the remainder is dropped.
    geometry.cylinders = size / perCylinder;
    return true;
}

std::optional<DiskIdentity> IdentityOfDescriptor(int fd) {
    IDeviceIo& io = DeviceIo();
    struct stat st {};
    if (io.Fstat(fd, &st) != 0)
        return std::nullopt;
    if (!S_ISBLK(st.st_mode)) {
        errno = ENOTBLK;
        return std::nullopt;
    }
    // The device number takes the major:minor form, e.g. 8:0.
    const std::string devnum = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    const auto ref = ResolveDevnum(devnum);
    if (!ref || !ref->partition.empty()) {
        errno = ENODEV;
        return std::nullopt;
    }
    DiskIdentity identity{ref->disk, devnum, 0};
    std::uint64_t seq = 0;
    if (io.Ioctl(fd, BLKGETDISKSEQ, &seq) == 0) {
        identity.diskSeq = seq;
    } else if (const auto disk = ProbeDisk(ref->disk)) {
        identity.diskSeq = disk->diskSeq;
    }
    return identity;
}

} // namespace usb
