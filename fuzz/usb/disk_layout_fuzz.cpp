// Partition tables and boot sectors come from whatever stick is plugged in. The input is the
// start of a disk; the first byte picks the sector size and the disk size claims more than the
// input holds, so reads past the end must be refused, not served.
#include "usb/fs_probe.h"
#include "usb/partition_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const unsigned sectorSize = (data[0] & 1) ? 4096 : 512;
    const std::uint8_t* disk = data + 1;
    const std::size_t length = size - 1;
    const usb::SectorReader read = [disk, length](std::uint64_t offset, void* buffer, std::size_t count) {
        if (offset > length || length - offset < count)
            return false;
        std::memcpy(buffer, disk + offset, count);
        return true;
    };
    const std::uint64_t claimed = std::uint64_t(length) * 4 + sectorSize;
    const usb::DiskLayout layout = usb::ReadDiskLayout(read, claimed, sectorSize);
    for (const usb::LayoutEntry& entry : layout.entries) {
        usb::PartitionTypeName(entry.type);
        usb::FormatGuid(entry.typeGuid);
    }
    usb::ProbeFileSystem(read, 0);
    return 0;
}
