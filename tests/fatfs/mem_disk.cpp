/*
 * Implements the FatFs disk I/O functions over a single memory buffer kept in file-scope state.
 * attach sets that state and clears the status, the write limit, the throw flag and the counters.
 * Every read and write passes in_range first, which counts any request that falls off the disk.
 * get_fattime stamps entries with the current UTC time.
 */
#include "mem_disk.h"

#include <cstring>
#include <ctime>
#include <stdexcept>

namespace {

std::uint8_t* disk_data = nullptr;
std::size_t disk_sectors = 0;
DSTATUS disk_state = 0;
long long writes_left = -1;
bool init_throws = false;
memdisk::Stats counters;

bool in_range(BYTE pdrv, LBA_t sector, UINT count) {
    // A zero count, a drive other than 0, a detached disk or a run past the last sector all count
    // as out of range; the sum is taken in 64 bits so it cannot wrap.
    if (pdrv != 0 || disk_data == nullptr || count == 0 || std::uint64_t(sector) + count > disk_sectors) {
        ++counters.out_of_range;
        return false;
    }
    return true;
}

} // namespace

namespace memdisk {

void attach(std::uint8_t* data, std::size_t size) {
    disk_data = data;
    disk_sectors = size / 512;
    disk_state = 0;
    writes_left = -1;
    init_throws = false;
    counters = {};
}

void detach() {
    disk_data = nullptr;
}
Stats& stats() {
    return counters;
}
void set_status(DSTATUS status) {
    disk_state = status;
}
void fail_writes_after(long long count) {
    writes_left = count;
}
void throw_on_initialize(bool on) {
    init_throws = on;
}

} // namespace memdisk

DSTATUS disk_initialize(BYTE pdrv) {
    if (init_throws)
        throw std::runtime_error("device gone");
    return pdrv == 0 && disk_data ? disk_state : STA_NOINIT;
}
DSTATUS disk_status(BYTE pdrv) {
    return pdrv == 0 && disk_data ? disk_state : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count) {
    if (!in_range(pdrv, sector, count))
        return RES_PARERR;
    ++counters.reads;
    std::memcpy(buff, disk_data + std::size_t(sector) * 512, std::size_t(count) * 512);
    return RES_OK;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count) {
    if (!in_range(pdrv, sector, count))
        return RES_PARERR;
    // The range check comes first, so a bad request is counted even while writes are failing; a
    // refused write is not counted, and writes_left stays 0.
    if (writes_left == 0)
        return RES_ERROR;
    if (writes_left > 0)
        --writes_left;
    ++counters.writes;
    std::memcpy(disk_data + std::size_t(sector) * 512, buff, std::size_t(count) * 512);
    return RES_OK;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    if (pdrv != 0 || disk_data == nullptr)
        return RES_PARERR;
    if (cmd == GET_SECTOR_COUNT)
        *static_cast<LBA_t*>(buff) = LBA_t(disk_sectors);
    return RES_OK;
}

DWORD get_fattime() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // FAT timestamps count years from 1980 (tm_year counts from 1900, hence - 80) and seconds in
    // two-second steps.
    return DWORD(tm.tm_year - 80) << 25 | DWORD(tm.tm_mon + 1) << 21 | DWORD(tm.tm_mday) << 16 |
           DWORD(tm.tm_hour) << 11 | DWORD(tm.tm_min) << 5 | DWORD(tm.tm_sec / 2);
}
