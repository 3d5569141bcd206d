// Facts about an open block device, from the block ioctls: size, sector size, geometry, and the
// identity of the disk behind the descriptor.
#pragma once
#include "usb/drive_map.h"

#include <cstdint>
#include <optional>

namespace usb {

struct BlockGeometry {
    std::uint64_t size = 0;      // bytes (BLKGETSIZE64)
    unsigned sectorSize = 0;     // logical sector size (BLKSSZGET)
    std::uint64_t cylinders = 0; // HDIO_GETGEO, or made up when the driver has no geometry
    unsigned tracksPerCylinder = 0;
    unsigned sectorsPerTrack = 0;
    bool synthesized = false; // true when the geometry was made up (loop, NVMe, …)
};

// false with errno set when the size or the sector size cannot be read. A driver without
// HDIO_GETGEO (loop devices) gets the usual 255 heads × 63 sectors per track.
bool QueryBlockGeometry(int fd, BlockGeometry& geometry);

// The disk an open descriptor refers to: a whole disk (not a partition) known to sysfs, with its
// disk sequence number read from the descriptor itself where the kernel supports that. nullopt
// with errno set otherwise (ENOTBLK: not a block device; ENODEV: a partition or no such disk).
std::optional<DiskIdentity> IdentityOfDescriptor(int fd);

} // namespace usb
