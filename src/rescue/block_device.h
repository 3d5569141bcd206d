// Memory spans served to the FAT engine as block devices of 512-byte sectors.
//
// Each device is registered under the lowest free drive number (0 to 1023) in one
// process-wide registry with a reader/writer lock. The engine's disk functions (fatfs/diskio.h)
// are defined by this library and forward here. A device never owns its memory: the owner
// keeps the span alive and unmoved until the number is released.
#pragma once
#include "fatfs/diskio.h"
#include "rescue/byte_span.h"

#include <cstdint>
#include <memory>

namespace pal {

inline constexpr std::uint64_t device_count = 1024;
inline constexpr std::uint64_t sector_size = 512;

struct dev_t {
    std::uint64_t number;
    byte_span_t memory;
};

// Registers the span under the lowest free number; raises 11 when all 1024 are taken.
std::shared_ptr<dev_t> create_device(byte_span_t memory);
// Forgets the number (nothing happens when it is not registered); the memory is untouched.
void release_device(std::uint64_t number);
// Raises 11 when the number is not registered.
std::shared_ptr<dev_t> find_device(std::uint64_t number);

// The engine's disk interface on the registry. Transfers outside the device return
// RES_PARERR without copying; a missing device returns RES_PARERR from read, write and control
// and is raised (code 11) from initialise and status, so it reaches the engine's caller.
DSTATUS disk_initialize(std::uint64_t drive);
DSTATUS disk_status(std::uint64_t drive);
DRESULT disk_read(std::uint64_t drive, BYTE* buffer, LBA_t sector, UINT count);
DRESULT disk_write(std::uint64_t drive, const BYTE* buffer, LBA_t sector, UINT count);
DRESULT disk_ioctl(std::uint64_t drive, BYTE code, void* buffer);
// Today's date in UTC as a FAT time stamp; the time of day is always 0.
DWORD get_fattime();
// ((year - 1980) << 25) | (month << 21) | (day << 16).
DWORD pack_fat_date(int year, unsigned month, unsigned day);

// Holds a device number and releases it when destroyed. Empty is all ones.
class device_lease_t {
public:
    static constexpr std::uint64_t empty = ~std::uint64_t(0);

    device_lease_t() = default;
    explicit device_lease_t(std::uint64_t number) : number_(number) {}
    ~device_lease_t() { reset(); }
    device_lease_t(const device_lease_t&) = delete;
    device_lease_t& operator=(const device_lease_t&) = delete;

    std::uint64_t get() const { return number_; }
    void reset(std::uint64_t number = empty) {
        if (number_ != empty)
            release_device(number_);
        number_ = number;
    }

private:
    std::uint64_t number_ = empty;
};

} // namespace pal
