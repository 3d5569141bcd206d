// A block device over a plain memory buffer, for the FAT engine's tests, benchmark and seed
// generator. Drive 0 only; it counts transfers and remembers any request outside the buffer.
#pragma once
#include "fatfs/diskio.h"

#include <cstddef>
#include <cstdint>

namespace memdisk {

struct Stats {
    std::uint64_t reads = 0;  // disk_read calls
    std::uint64_t writes = 0; // disk_write calls
    std::uint64_t out_of_range = 0;
};

// Serves the buffer as drive 0 (size is rounded down to whole sectors).
void attach(std::uint8_t* data, std::size_t size);
void detach();
Stats& stats();
// The next disk_initialize/disk_status result (0 = ready).
void set_status(DSTATUS status);
// disk_write fails (RES_ERROR) once this many further writes succeeded; -1 never.
void fail_writes_after(long long count);
// disk_initialize throws std::runtime_error (as a device layer that raises errors does).
void throw_on_initialize(bool on);

} // namespace memdisk
