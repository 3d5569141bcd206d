// Writes the fuzz target's seeds: small FAT12/16/32 volumes (with and without a partition
// table) formatted and filled by the engine, plus an exFAT boot sector, in the sparse format.
//   fatfs_fuzz_seeds <corpus folder>
#include "../../tests/fatfs/mem_disk.h"
#include "fatfs/ff.h"
#include "sparse_image.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v in little-endian order, the byte order the fuzz target reads back.
void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

// Only sectors that are not all zero go into the seed.
Bytes sparse(const Bytes& disk) {
    // Builds the sparse format: the sector count, then a record of number and 512 bytes for each
    // sector holding any nonzero byte. A 1 MiB image starts with a count of 2048.
    Bytes out;
    put32(out, std::uint32_t(disk.size() / 512));
    for (std::size_t s = 0; s < disk.size() / 512; ++s) {
        const std::uint8_t* p = disk.data() + s * 512;
        bool zero = true;
        for (int i = 0; i < 512 && zero; ++i)
            zero = p[i] == 0;
        if (zero)
            continue;
        put32(out, std::uint32_t(s));
        out.insert(out.end(), p, p + 512);
    }
    return out;
}

bool make(const std::string& folder, const char* name, std::size_t bytes, const MKFS_PARM& parm) {
    Bytes disk(bytes);
    memdisk::attach(disk.data(), disk.size());
    // A 1 MiB scratch buffer for f_mkfs.
    std::vector<std::uint8_t> work(0x100000);
    if (f_mkfs(L"0:", &parm, work.data(), UINT(work.size())) != FR_OK)
        return false;
    FATFS fs{};
    if (f_mount(&fs, L"0:", 1) != FR_OK)
        return false;
    f_mkdir(L"0:EFI");
    f_mkdir(L"0:EFI\\Boot");
    f_mkdir(L"0:Long Directory Name");
    // Short and long names, a non-ASCII name and nested paths, so that the seeds carry both kinds
    // of directory entry.
    const wchar_t* files[] = {L"0:EFI\\Boot\\bootx64.efi", L"0:TBLCFG.DAT",
                              L"0:Long Directory Name\\Файл.txt", L"0:another file with a long name.bin"};
    std::uint8_t data[1500];
    for (std::size_t i = 0; i < sizeof data; ++i)
        data[i] = std::uint8_t(i);
    for (const wchar_t* f : files) {
        FIL fil{};
        UINT bw;
        if (f_open(&fil, f, FA_WRITE | FA_CREATE_ALWAYS) == FR_OK) {
            f_write(&fil, data, sizeof data, &bw);
            f_close(&fil);
        }
    }
    // The volume is unregistered and the buffer detached before the finished image is made sparse.
    f_mount(nullptr, L"0:", 0);
    memdisk::detach();
    const Bytes seed = sparse(disk);
    std::ofstream(folder + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::size_t MiB = 1024 * 1024;
    // The fields are format, number of FATs, alignment in sectors, root entries and cluster size
    // in bytes. FM_SFD leaves out the partition table, so only the _mbr seeds get one.
    bool ok = make(folder, "fat12", 1 * MiB, {FM_FAT | FM_SFD, 2, 0, 64, 0});
    // Each result folds into ok, so one failed volume gives exit code 1 while the later seeds are
    // still written.
    ok &= make(folder, "fat12_mbr", 2 * MiB, {FM_FAT, 1, 1, 32, 1024});
    ok &= make(folder, "fat16", 16 * MiB, {FM_FAT | FM_SFD, 2, 0, 512, 0});
    ok &= make(folder, "fat16_mbr", 8 * MiB, {FM_FAT, 2, 8, 128, 2048});
    ok &= make(folder, "fat32", 40 * MiB, {FM_FAT32 | FM_SFD, 1, 512, 4096, 512});
    ok &= make(folder, "fat32_mbr", 80 * MiB, {FM_FAT32, 2, 2048, 0, 1024});
    // An exFAT boot sector: recognised, never written.
    Bytes exfat;
    // A count of 4096 sectors, then one record for sector 0 that carries the boot sector below.
    put32(exfat, 4096);
    put32(exfat, 0);
    Bytes boot(512);
    // The jump bytes, the name at offset 3 and the 55 AA signature at 510 are the fields a
    // boot-sector check looks at.
    boot[0] = 0xEB;
    boot[1] = 0x76;
    boot[2] = 0x90;
    std::memcpy(boot.data() + 3, "EXFAT   ", 8);
    boot[510] = 0x55;
    boot[511] = 0xAA;
    exfat.insert(exfat.end(), boot.begin(), boot.end());
    std::ofstream(folder + "/exfat", std::ios::binary)
        .write(reinterpret_cast<const char*>(exfat.data()), std::streamsize(exfat.size()));
    return ok ? 0 : 1;
}
