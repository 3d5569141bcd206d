/*
 * Fills each file system's cluster-size entry from the drive's size and sector size. allowed is a
 * bit mask where each set bit is a permitted cluster size in bytes, and defaultSize is the
 * preferred one. SetClusterSizes later raises unless the chosen file system has both a mask and a
 * default.
 */
#include "base/trace.h"
#include "usb/removable.h"

namespace {
constexpr std::uint64_t MB = 1ull << 20;
constexpr std::uint64_t GB = 1ull << 30;
constexpr std::uint64_t TB = 1ull << 40;
} // namespace

bool ComputeClusterSizes(DriveInformation& info) {
    ClusterSize* cs = info.clusterSizes;
    for (int i = 0; i < FS_MAX; ++i)
        cs[i] = {};
    const std::uint64_t size = info.diskSize;
    const float sizeF = static_cast<float>(size);

    // A 100 MiB disk passes s=32 and 64, so the mask shifts twice to 0x7800, and stops at s=128
    // with default 2048; the final mask keeps 2048 to 16384.
    if (size < 4 * GB) {
        cs[FS_FAT16].allowed = 0x1E00;
        for (std::uint64_t s = 32; s <= 4096; s <<= 1) {
            if (size < s * MB) {
                cs[FS_FAT16].defaultSize = static_cast<std::uint32_t>(16 * s);
                break;
            }
            cs[FS_FAT16].allowed <<= 1;
        }
        cs[FS_FAT16].allowed &= 0x1FE00;
    }

    // 2^41 bytes is 2 TiB.
    if (size >= 32 * MB && sizeF < 2199023255552.0f /* 2^41 */) {
        cs[FS_FAT32].allowed = 0x1F8;
        for (std::uint64_t s = 32; s <= 32768; s <<= 1) {
            // The 1.011 factor lets a disk up to about 1.1% above a step's size still take that
            // step's default.
            if (sizeF < static_cast<float>(s * MB) * 1.011f) {
                cs[FS_FAT32].defaultSize = static_cast<std::uint32_t>(8 * s);
                break;
            }
            cs[FS_FAT32].allowed <<= 1;
        }
        cs[FS_FAT32].allowed &= 0x1FE00;
        // Overrides the default between 256 MiB and 32 GiB: a 4 GiB disk gets 4096 (g=8), a 16 GiB
        // disk 8192 (g=16).
        if (size >= 256 * MB && size < 32 * GB) {
            for (std::uint64_t g = 8; g <= 32; g <<= 1)
                if (sizeF < static_cast<float>(g * GB) * 1.011f) {
                    cs[FS_FAT32].defaultSize = static_cast<std::uint32_t>((g / 2) * 1024);
                    break;
                }
        }
        if (size >= 32 * GB) {
            // Leaves only 16, 32 and 64 KiB.
            cs[FS_FAT32].allowed &= 0x1C000;
            cs[FS_FAT32].defaultSize = 0x8000;
        }
    }

    if (size < 256 * TB) {
        cs[FS_NTFS].allowed = 0x1FE00;
        for (std::uint64_t t = 16; t <= 256; t <<= 1)
            if (size < t * TB) {
                cs[FS_NTFS].defaultSize = static_cast<std::uint32_t>((t / 4) * 1024);
                break;
            }
        cs[FS_UDF].allowed = 0x100;
        cs[FS_UDF].defaultSize = 1;
        cs[FS_EXFAT].allowed = 0x3FFFE00;
        cs[FS_EXFAT].defaultSize = size < 256 * MB ? 0x1000 : size < 32 * GB ? 0x8000 : 0x20000;
    }

    bool any = false;
    for (int i = 0; i < FS_MAX; ++i) {
        // A mask of exactly 0x100, as UDF uses, is kept out of the sector trim.
        if (cs[i].allowed != 0x100) {
            // Clusters smaller than a sector are impossible.
            cs[i].allowed &= 0u - info.sectorSize;
            if ((cs[i].defaultSize & cs[i].allowed) == 0)
                cs[i].defaultSize = cs[i].allowed & (0u - cs[i].allowed);
        }
        any = any || cs[i].allowed != 0;
    }
    return any;
}

void resq::SetClusterSizes(std::uint32_t index, DriveInformation& info) {
    if (index >= FS_MAX) {
        TraceMessage(4, L"resq::SetClusterSizes", L"Unknown filesystem type (%lu)",
                     static_cast<unsigned long>(index));
        CV_RAISE(ERROR_UNRECOGNIZED_MEDIA, L"resq::SetClusterSizes");
    }
    if (info.clusterSizes[index].allowed != 0 && info.clusterSizes[index].defaultSize != 0)
        return;
    TraceMessage(4, L"resq::SetClusterSizes", L"The drive is incompatible with FS type #%d",
                 static_cast<int>(index));
    CV_RAISE(ERROR_WRONG_DISK, L"resq::SetClusterSizes");
}
