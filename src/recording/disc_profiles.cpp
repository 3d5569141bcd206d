#include "recording/disc_profiles.h"

namespace disc {

PhysicalMediaType PhysicalMediaTypeOfProfile(std::int32_t profile) {
    switch (profile) {
    case 0x08:
        return MediaCdRom;
    case 0x09:
        return MediaCdR;
    case 0x0A:
        return MediaCdRw;
    case 0x10:
        return MediaDvdRom;
    case 0x11: // DVD-R sequential
        return MediaDvdDashR;
    case 0x12:
        return MediaDvdRam;
    case 0x13: // DVD-RW restricted overwrite
    case 0x14: // DVD-RW sequential
        return MediaDvdDashRw;
    case 0x15: // DVD-R dual layer sequential
    case 0x16: // DVD-R dual layer jump
        return MediaDvdDashRDualLayer;
    case 0x1A:
        return MediaDvdPlusRw;
    case 0x1B:
        return MediaDvdPlusR;
    case 0x2A:
        return MediaDvdPlusRwDualLayer;
    case 0x2B:
        return MediaDvdPlusRDualLayer;
    case 0x40:
        return MediaBdRom;
    case 0x41: // BD-R sequential
    case 0x42: // BD-R random recording
        return MediaBdR;
    case 0x43:
        return MediaBdRe;
    case 0x50:
        return MediaHdDvdRom;
    case 0x51:
        return MediaHdDvdR;
    case 0x52:
        return MediaHdDvdRam;
    case 0x01: // non-removable disk
    case 0x02: // removable disk
    case ProfileStdioFile:
        return MediaDisk;
    default:
        return MediaUnknown;
    }
}

bool IsOverwritableProfile(std::int32_t profile) {
    switch (profile) {
    case 0x12: // DVD-RAM
    case 0x13: // DVD-RW restricted overwrite
    case 0x1A: // DVD+RW
    case 0x2A: // DVD+RW dual layer
    case 0x43: // BD-RE
    case 0x52: // HD DVD-RAM
    case ProfileStdioFile:
        return true;
    default:
        return false;
    }
}

} // namespace disc
