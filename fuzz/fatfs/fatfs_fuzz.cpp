// Mounts arbitrary bytes as a FAT volume and works on it: listing, mkdir, create, write,
// truncate, read, unlink. The engine must answer with results, never touch a sector outside
// the device, hang or crash.
#include "fatfs/ff.h"
#include "sparse_image.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Sector = std::array<std::uint8_t, 512>;

// The disk the engine sees. Sectors listed in the input read from the input buffer, and sectors
// the engine writes are kept whole in written. Every other sector reads as zeros.
struct SparseDisk {
    std::uint32_t sectors = 0;
    std::unordered_map<std::uint32_t, const std::uint8_t*> base; // sector -> input bytes
    // Input bytes for each listed sector, 1 to 512; a short last record leaves the rest of its
    // sector zero.
    std::unordered_map<std::uint32_t, std::size_t> base_len;
    std::unordered_map<std::uint32_t, Sector> written;
};

// Points at the current input's disk only while LLVMFuzzerTestOneInput runs; the disk callbacks
// below reach the disk through it.
SparseDisk* disk = nullptr;

void check_range(std::uint32_t sector, unsigned count) {
    // Adding in 64 bits keeps a sector near 2^32 plus a count from wrapping back into range; a
    // zero-length transfer aborts too.
    if (disk == nullptr || count == 0 || std::uint64_t(sector) + count > disk->sectors)
        std::abort(); // the engine let a transfer outside the device through
}

} // namespace

DSTATUS disk_initialize(BYTE) {
    return 0;
}
DSTATUS disk_status(BYTE) {
    return 0;
}

DRESULT disk_read(BYTE, BYTE* buff, LBA_t sector, UINT count) {
    check_range(sector, count);
    for (UINT i = 0; i < count; ++i, buff += 512) {
        const std::uint32_t s = sector + i;
        // A sector the engine has written hides its input bytes, so later reads return the
        // engine's own data.
        if (auto w = disk->written.find(s); w != disk->written.end()) {
            std::memcpy(buff, w->second.data(), 512);
            continue;
        }
        std::memset(buff, 0, 512);
        if (auto b = disk->base.find(s); b != disk->base.end())
            std::memcpy(buff, b->second, disk->base_len[s]);
    }
    return RES_OK;
}

DRESULT disk_write(BYTE, const BYTE* buff, LBA_t sector, UINT count) {
    check_range(sector, count);
    for (UINT i = 0; i < count; ++i, buff += 512)
        std::memcpy(disk->written[sector + i].data(), buff, 512);
    return RES_OK;
}

DRESULT disk_ioctl(BYTE, BYTE cmd, void* buff) {
    if (cmd == GET_SECTOR_COUNT)
        *static_cast<LBA_t*>(buff) = disk->sectors;
    return RES_OK;
}

DWORD get_fattime() {
    // A constant timestamp, so the directory entries the engine writes do not depend on the clock.
    return DWORD(44) << 25 | DWORD(3) << 21 | DWORD(5) << 16;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    SparseDisk d;
    // The sector count is read little-endian: bytes 00 08 00 00 give 2048 sectors, a 1 MiB disk. A
    // count of 0 becomes 1, and anything above kMaxSectors is cut to it.
    std::uint32_t n = std::uint32_t(data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24);
    d.sectors = n == 0 ? 1 : n > fatfuzz::kMaxSectors ? fatfuzz::kMaxSectors : n;
    // Records start every kRecord bytes after the count and need at least one data byte. When a
    // sector number repeats, the later record wins.
    for (std::size_t pos = 4; pos + 4 < size; pos += fatfuzz::kRecord) {
        const std::uint32_t s = std::uint32_t(data[pos] | data[pos + 1] << 8 | data[pos + 2] << 16 |
                                              std::uint32_t(data[pos + 3]) << 24) %
                                d.sectors;
        const std::size_t len = std::min<std::size_t>(512, size - pos - 4);
        d.base[s] = data + pos + 4;
        d.base_len[s] = len;
    }
    disk = &d;

    static FATFS fs; // large; one per process is enough
    // Cleared for each input so that nothing from the previous run's mount carries into this one.
    std::memset(&fs, 0, sizeof fs);
    // Mounting at once makes an unrecognised volume fail here, which skips every operation; the
    // unmount below still runs.
    if (f_mount(&fs, L"0:", 1) == FR_OK) {
        // Names found in the root become targets of the later operations.
        std::vector<std::wstring> names;
        DIR dir{};
        if (f_opendir(&dir, L"0:") == FR_OK) {
            FILINFO fi{};
            while (names.size() < 64 && f_readdir(&dir, &fi) == FR_OK && fi.fname[0])
                names.emplace_back(fi.fname);
            f_closedir(&dir);
        }
        f_mkdir(L"0:fuzz dir");
        f_mkdir(L"0:fuzz dir\\Вложенная папка");
        static std::uint8_t payload[3000];
        for (std::size_t i = 0; i < sizeof payload; ++i)
            payload[i] = std::uint8_t(i * 7);
        FIL f{};
        UINT bw = 0, br = 0;
        // If both writes go through, the file ends at 4000 bytes, which spans eight sectors.
        if (f_open(&f, L"0:fuzz dir\\Вложенная папка\\A Long File Name.bin", FA_WRITE | FA_CREATE_ALWAYS) ==
            FR_OK) {
            f_write(&f, payload, 1000, &bw);
            f_write(&f, payload, sizeof payload, &bw);
            f_close(&f);
        }
        // A name may be a file or a directory, so each of the first four is both read and listed;
        // whichever call does not fit returns an error.
        for (std::size_t i = 0; i < names.size() && i < 4; ++i) {
            const std::wstring path = L"0:" + names[i];
            FILINFO fi{};
            f_stat(path.c_str(), &fi);
            if (f_open(&f, path.c_str(), FA_READ) == FR_OK) {
                static std::uint8_t buf[65536];
                f_read(&f, buf, sizeof buf, &br);
                f_close(&f);
            }
            DIR sub{};
            if (f_opendir(&sub, path.c_str()) == FR_OK) {
                FILINFO e{};
                for (int k = 0; k < 32 && f_readdir(&sub, &e) == FR_OK && e.fname[0]; ++k) {
                }
                f_closedir(&sub);
            }
        }
        // FA_CREATE_ALWAYS truncates an existing file before the 10 bytes go in; a directory of
        // that name is refused.
        if (!names.empty() && f_open(&f, (L"0:" + names[0]).c_str(), FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
            f_write(&f, payload, 10, &bw);
            f_close(&f);
        }
        if (names.size() > 1)
            f_unlink((L"0:" + names[1]).c_str());
        DWORD nclst;
        f_getfree(L"0:", &nclst, nullptr);
    }
    f_mount(nullptr, L"0:", 0);
    disk = nullptr;
    return 0;
}
