/*
 * Keeps a map from drive numbers to memory-backed devices and serves the FAT engine's disk calls
 * from it. create_device and release_device change the map under an exclusive lock, while
 * find_device takes a shared lock and hands out a shared pointer. That pointer keeps the record
 * usable after a concurrent release. Transfers copy whole 512-byte sectors between the caller's
 * buffer and the span. The engine's byte-numbered entry points at the end forward to the 64-bit
 * ones in pal.
 */
#include "rescue/block_device.h"

#include "base/cv_error.h"
#include "base/trace.h"

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace pal {
namespace {

struct DeviceRegistry {
    std::shared_mutex lock;
    // Ordered by number, which the lowest-free-number search in create_device relies on.
    std::map<std::uint64_t, std::shared_ptr<dev_t>> devices;
};

// Lives for the whole process: volumes destroyed during exit still release their numbers.
DeviceRegistry& registry() {
    static auto* instance = new DeviceRegistry;
    return *instance;
}

// Finds the device for a transfer or control request; a missing one is traced with its dump.
std::shared_ptr<dev_t> find_for_transfer(std::uint64_t drive, const wchar_t* function) {
    try {
        // find_device raises for an unknown number, and the engine's transfer calls expect a
        // status, so the error is turned into null.
        return find_device(drive);
    } catch (CvBase::CCvError& error) {
        TraceMessage(CvBase::TRACE_WARNING, function, L"%s", error.GetDump());
        return nullptr;
    }
}

// Byte range of a transfer, or null after tracing when it does not lie inside the device.
std::uint8_t* transfer_address(const dev_t& device, LBA_t sector, UINT count, const wchar_t* function) {
    // Sector 4 with count 2 gives offset 2048 and length 1024, so the device needs at least 3072
    // bytes.
    const std::uint64_t offset = std::uint64_t(sector) * sector_size;
    const std::uint64_t length = std::uint64_t(count) * sector_size;
    const std::uint64_t size = device.memory.size();
    if (size < offset + length) {
        TraceMessage(CvBase::TRACE_WARNING, function, L"Wrong offset %zu or size %zu, disk size: %zu",
                     std::size_t(offset), std::size_t(length), std::size_t(size));
        return nullptr;
    }
    return device.memory.begin + offset;
}

} // namespace

std::shared_ptr<dev_t> create_device(byte_span_t memory) {
    std::shared_ptr<dev_t> device;
    {
        DeviceRegistry& reg = registry();
        std::unique_lock guard(reg.lock);
        // The map is ordered: the first gap in 0, 1, 2, ... is the lowest free number.
        std::uint64_t number = 0;
        // With numbers 0, 1 and 3 registered, the loop stops at 3 with number 2; with 0 to 1023
        // all taken it reaches 1024 and no device is made.
        for (const auto& entry : reg.devices) {
            if (entry.first != number)
                break;
            ++number;
        }
        if (number < device_count) {
            device = std::make_shared<dev_t>(dev_t{number, memory});
            reg.devices.emplace(number, device);
        }
    }
    // The error is raised after the lock is released.
    if (!device)
        CV_RAISE(ERROR_BAD_FORMAT, L"pal::create_device");
    return device;
}

void release_device(std::uint64_t number) {
    DeviceRegistry& reg = registry();
    std::unique_lock guard(reg.lock);
    // Erasing an unregistered number is a no-op. Holders of a shared pointer from find_device keep
    // their record.
    reg.devices.erase(number);
}

std::shared_ptr<dev_t> find_device(std::uint64_t number) {
    std::shared_ptr<dev_t> device;
    {
        DeviceRegistry& reg = registry();
        std::shared_lock guard(reg.lock);
        const auto found = reg.devices.find(number);
        if (found != reg.devices.end())
            device = found->second;
    }
    if (!device)
        CV_RAISE(ERROR_BAD_FORMAT, L"pal::find_device");
    return device;
}

DSTATUS disk_initialize(std::uint64_t drive) {
    try {
        // The device is only looked up; the memory needs no setup, so a found device always
        // reports status 0.
        find_device(drive);
    } catch (CvBase::CCvError& error) {
        TraceMessage(CvBase::TRACE_WARNING, L"pal::disk_initialize", L"%s", error.GetDump());
        throw;
    }
    return 0;
}

DSTATUS disk_status(std::uint64_t drive) {
    try {
        find_device(drive);
    } catch (CvBase::CCvError& error) {
        TraceMessage(CvBase::TRACE_WARNING, L"pal::disk_status", L"%s", error.GetDump());
        throw;
    }
    return 0;
}

DRESULT disk_read(std::uint64_t drive, BYTE* buffer, LBA_t sector, UINT count) {
    const auto device = find_for_transfer(drive, L"pal::disk_read");
    if (!device)
        return RES_PARERR;
    const std::uint8_t* from = transfer_address(*device, sector, count, L"pal::disk_read");
    if (!from)
        return RES_PARERR;
    std::memcpy(buffer, from, std::size_t(count) * sector_size);
    return RES_OK;
}

DRESULT disk_write(std::uint64_t drive, const BYTE* buffer, LBA_t sector, UINT count) {
    const auto device = find_for_transfer(drive, L"pal::disk_write");
    if (!device)
        return RES_PARERR;
    std::uint8_t* to = transfer_address(*device, sector, count, L"pal::disk_write");
    if (!to)
        return RES_PARERR;
    std::memcpy(to, buffer, std::size_t(count) * sector_size);
    return RES_OK;
}

DRESULT disk_ioctl(std::uint64_t drive, BYTE code, void* buffer) {
    const auto device = find_for_transfer(drive, L"pal::disk_ioctl");
    if (!device)
        return RES_PARERR;
    if (code == GET_SECTOR_COUNT) {
        // A 1,048,576-byte span reports 2048 sectors; any bytes past the last whole sector are not
        // counted.
        const auto sectors = static_cast<LBA_t>(device->memory.size() / sector_size);
        // Only the sector count request writes to the buffer; every other code returns RES_OK and
        // leaves the buffer untouched.
        std::memcpy(buffer, &sectors, sizeof sectors);
    }
    return RES_OK;
}

DWORD pack_fat_date(int year, unsigned month, unsigned day) {
    // The year offset fills bits 25 to 31, the month bits 21 to 24 and the day bits 16 to 20; the
    // low 16 bits, the time of day, stay 0.
    return DWORD(year - 1980) << 25 | DWORD(month) << 21 | DWORD(day) << 16;
}

DWORD get_fattime() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // UTC is used, so the stamp does not depend on the local time zone.
    gmtime_r(&now, &utc);
    return pack_fat_date(utc.tm_year + 1900, unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday));
}

} // namespace pal

// The engine's disk interface.
DSTATUS disk_initialize(BYTE pdrv) {
    // The engine's byte-sized drive number widens into the registry's 64-bit number.
    return pal::disk_initialize(pdrv);
}
DSTATUS disk_status(BYTE pdrv) {
    return pal::disk_status(pdrv);
}
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    return pal::disk_read(pdrv, buff, sector, count);
}
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    return pal::disk_write(pdrv, buff, sector, count);
}
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    return pal::disk_ioctl(pdrv, cmd, buff);
}
DWORD get_fattime() {
    return pal::get_fattime();
}
