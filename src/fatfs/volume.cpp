// Mounting: drive paths, finding and checking the volume, sector access inside its bounds.
#include "fatfs/ff_internal.h"

#include <cstring>

namespace ffi {

namespace {

// The one registered volume. f_mount replaces it, and get_volume, invalidate_volume and
// object_valid all read it, so only drive 0 is ever served.
FATFS* registered = nullptr; // the volume of drive 0
// Each successful mount takes the next value as fs->id, so an id saved before a remount no longer
// matches in object_valid. On wrap it skips 0, as in 65535 to 0 to 1.
WORD mount_generation = 0;

// Every transfer of a mounted volume must stay inside the volume, which lies inside the device.
bool in_volume(const FATFS* fs, LBA_t sect, UINT count) {
    // The sum is done in 64 bits so sect + count cannot wrap, and a zero count is refused.
    // Example: volbase 2048 and volsize 100 accept sect 2147 with count 1 (2148 <= 2148) and
    // refuse count 2.
    return count != 0 && sect >= fs->volbase &&
           std::uint64_t(sect) + count <= std::uint64_t(fs->volbase) + fs->volsize;
}

// Raw read while mounting, checked against the device size only.
FRESULT read_raw(BYTE* buf, LBA_t sect, LBA_t disk_sectors) {
    // Used before volbase and volsize are known, so the only bound is the device sector count.
    if (sect >= disk_sectors)
        return FR_DISK_ERR;
    return disk_read(0, buf, sect, 1) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// OtherSigned has the end signature but not the FAT or exFAT fields; mount_volume then reads it as
// a partition table.
enum class BootKind { Fat, ExFat, OtherSigned, None };

bool is_pow2(DWORD v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// The tests run in order: the signature at 510, the exFAT name at 3, then the FAT jump byte, a
// sector size equal to SS, a power-of-two cluster size, a nonzero reserved count and one or two
// FATs.
BootKind classify(const BYTE* b) {
    if (ld16(b + 510) != 0xAA55)
        return BootKind::None;
    if (std::memcmp(b + 3, "EXFAT   ", 8) == 0)
        return BootKind::ExFat;
    if ((b[0] == 0xEB || b[0] == 0xE9) && ld16(b + 11) == SS && is_pow2(b[13]) && ld16(b + 14) != 0 &&
        (b[16] == 1 || b[16] == 2))
        return BootKind::Fat;
    return BootKind::OtherSigned;
}

// Derives the layout from boot sector b at bsect, refuses any inconsistent field and fills fs.
// fs_type is set last, so every failure leaves it 0.
FRESULT mount_fat(FATFS* fs, const BYTE* b, LBA_t bsect) {
    DWORD fasize = ld16(b + 22);
    // A zero 16-bit field means the 32-bit field holds the value; the same holds for tsect below.
    if (fasize == 0)
        fasize = ld32(b + 36);
    const DWORD n_fats = b[16];
    const DWORD csize = b[13];
    const DWORD n_rootdir = ld16(b + 17);
    DWORD tsect = ld16(b + 19);
    if (tsect == 0)
        tsect = ld32(b + 32);
    const DWORD nrsv = ld16(b + 14);
    // Root entries must fill whole sectors, SS/32 to a sector; with SS 512 that is 16, so 224
    // entries pass and 225 fail.
    if (fasize == 0 || n_rootdir % (SS / 32) != 0)
        return FR_NO_FILESYSTEM;
    // Sectors before the data area, counted from bsect: reserved sectors, all FAT copies and the
    // fixed root. Example: nrsv 1, fasize 9, 2 FATs, 224 entries at SS 512 give 1 + 18 + 14 = 33.
    const std::uint64_t sysect = std::uint64_t(nrsv) + std::uint64_t(fasize) * n_fats + n_rootdir / (SS / 32);
    // The volume must hold its system area and end inside the device.
    if (tsect < sysect || std::uint64_t(bsect) + tsect > fs->disk_sectors)
        return FR_NO_FILESYSTEM;
    // Only whole clusters count, so leftover sectors go unused. Example: tsect 2880, sysect 33,
    // csize 1 give 2847 clusters.
    const DWORD nclst = DWORD((tsect - sysect) / csize);
    if (nclst == 0 || nclst > MAX_FAT32)
        return FR_NO_FILESYSTEM;
    // The FAT type follows from the cluster count alone, whatever the boot sector's other fields
    // claim.
    BYTE type = nclst < MIN_FAT16 ? FS_FAT12 : nclst < MIN_FAT32 ? FS_FAT16 : FS_FAT32;
    const std::uint64_t fat_bytes = std::uint64_t(fasize) * SS;
    // Entries 0 and 1 are reserved, so the FAT holds nclst + 2 entries.
    const std::uint64_t n_fatent = std::uint64_t(nclst) + 2;
    if (type == FS_FAT32) {
        // A FAT32 boot sector has no 16-bit FAT size and no fixed root.
        if (ld16(b + 22) != 0 || n_rootdir != 0 || ld16(b + 42) != 0 || fat_bytes < n_fatent * 4)
            return FR_NO_FILESYSTEM;
    } else {
        if (ld16(b + 22) == 0 || n_rootdir == 0)
            return FR_NO_FILESYSTEM;
        // FAT12 entries take 1.5 bytes, rounded up. 2849 entries need (8547 + 1) / 2 = 4274 bytes,
        // which fits in 9 * 512 = 4608.
        if (fat_bytes < (type == FS_FAT16 ? n_fatent * 2 : (n_fatent * 3 + 1) / 2))
            return FR_NO_FILESYSTEM;
    }
    fs->n_fats = BYTE(n_fats);
    fs->csize = csize;
    fs->n_rootdir = WORD(n_rootdir);
    fs->n_fatent = DWORD(n_fatent);
    fs->fsize = fasize;
    fs->volbase = bsect;
    fs->volsize = tsect;
    fs->fatbase = bsect + nrsv;
    fs->database = LBA_t(bsect + sysect);
    // The free count stays UNKNOWN until FSInfo or count_free supplies it. last_clst 1 means there
    // is no allocation hint.
    fs->free_clst = UNKNOWN;
    fs->last_clst = 1;
    fs->fsi_sect = 0;
    if (type == FS_FAT32) {
        // On FAT32, dirbase holds the root's start cluster; on FAT12 and FAT16 it is a sector
        // number.
        fs->dirbase = ld32(b + 44);
        if (!valid_clst(fs, fs->dirbase))
            return FR_NO_FILESYSTEM;
        const DWORD fsi = ld16(b + 48);
        // An FSInfo sector is taken only from inside the reserved area and past the boot sector.
        if (fsi >= 1 && fsi < nrsv) {
            fs->fsi_sect = bsect + fsi;
            BYTE* s = fs->win;
            // winsect is cleared first so that a failed read does not leave the window naming a
            // sector it does not hold.
            fs->winsect = NO_SECTOR;
            if (read_raw(s, fs->fsi_sect, fs->disk_sectors) != FR_OK)
                return FR_DISK_ERR;
            fs->winsect = fs->fsi_sect;
            if (ld32(s) == 0x41615252 && ld32(s + 484) == 0x61417272 && ld32(s + 508) == 0xAA550000) {
                const DWORD fcount = ld32(s + 488), nxt = ld32(s + 492);
                // Each value is kept only when plausible. Otherwise the UNKNOWN and 1 defaults
                // stand, and f_getfree recounts.
                if (fcount <= nclst)
                    fs->free_clst = fcount;
                if (valid_clst(fs, nxt))
                    fs->last_clst = nxt;
            }
        }
    } else {
        fs->dirbase = LBA_t(fs->fatbase + std::uint64_t(fasize) * n_fats);
    }
    fs->fs_type = type;
    return FR_OK;
}

// Resets fs apart from drive 0 and initialises the device. It then reads sector 0 and, when that
// is not a boot sector, tries the four partition entries in order.
FRESULT mount_volume(FATFS* fs) {
    const BYTE keep_pdrv = 0;
    // Clears every earlier field, wflag included, so unwritten window contents are dropped.
    std::memset(fs, 0, sizeof *fs);
    fs->pdrv = keep_pdrv;
    fs->winsect = NO_SECTOR;
    fat_cache_reset(fs);

    const DSTATUS st = disk_initialize(fs->pdrv);
    if (st & (STA_NOINIT | STA_NODISK))
        return FR_NOT_READY;
    fs->wprot = (st & STA_PROTECT) ? 1 : 0;
    LBA_t n = 0;
    if (disk_ioctl(fs->pdrv, GET_SECTOR_COUNT, &n) != RES_OK)
        return FR_DISK_ERR;
    fs->disk_sectors = n;
    if (n == 0)
        return FR_NO_FILESYSTEM;

    BYTE* b = fs->win;
    if (read_raw(b, 0, n) != FR_OK)
        return FR_DISK_ERR;
    LBA_t bsect = 0;
    BootKind kind = classify(b);
    if (kind == BootKind::OtherSigned) {
        // A partition table: the first entry with a start sector that holds a FAT or exFAT volume.
        LBA_t starts[4];
        // Four 16-byte entries start at offset 446, and each holds its start sector at +8.
        for (int i = 0; i < 4; ++i)
            starts[i] = ld32(b + 446 + 16 * i + 8);
        kind = BootKind::None;
        for (LBA_t s : starts) {
            // Empty entries and starts beyond the device are skipped. Each candidate read
            // overwrites b.
            if (s == 0 || s >= n)
                continue;
            if (read_raw(b, s, n) != FR_OK)
                return FR_DISK_ERR;
            const BootKind k = classify(b);
            if (k == BootKind::Fat || k == BootKind::ExFat) {
                kind = k;
                bsect = s;
                break;
            }
        }
    }
    // For exFAT only volbase and fs_type are set. get_volume then refuses it and object_valid
    // rejects its objects.
    if (kind == BootKind::ExFat) {
        // Recognised only: reported, never read or written.
        fs->volbase = bsect;
        fs->fs_type = FS_EXFAT;
    } else if (kind == BootKind::Fat) {
        // The copy keeps the boot fields readable while mount_fat reuses fs->win for the FSInfo
        // sector.
        BYTE boot[SS];
        std::memcpy(boot, b, SS);
        // The window still holds the boot sector, so recording it spares move_window a reread.
        fs->winsect = bsect;
        const FRESULT r = mount_fat(fs, boot, bsect);
        if (r != FR_OK) {
            // Clearing fs_type makes the next get_volume try to mount again.
            fs->fs_type = 0;
            return r;
        }
    } else {
        return FR_NO_FILESYSTEM;
    }
    if (++mount_generation == 0)
        mount_generation = 1;
    fs->id = mount_generation;
    return FR_OK;
}

} // namespace

// Every read is checked against the volume bounds and fails with FR_DISK_ERR before the device is
// touched; write_sectors does the same.
FRESULT read_sectors(FATFS* fs, BYTE* buf, LBA_t sect, UINT count) {
    if (!in_volume(fs, sect, count))
        return FR_DISK_ERR;
    return disk_read(fs->pdrv, buf, sect, count) == RES_OK ? FR_OK : FR_DISK_ERR;
}

FRESULT write_sectors(FATFS* fs, const BYTE* buf, LBA_t sect, UINT count) {
    if (!in_volume(fs, sect, count))
        return FR_DISK_ERR;
    return disk_write(fs->pdrv, buf, sect, count) == RES_OK ? FR_OK : FR_DISK_ERR;
}

// Writes only when wflag is set. The flag stays set after a failed write, so a later sync tries
// again.
FRESULT sync_window(FATFS* fs) {
    if (!fs->wflag)
        return FR_OK;
    const FRESULT r = write_sectors(fs, fs->win, fs->winsect, 1);
    if (r == FR_OK)
        fs->wflag = 0;
    return r;
}

FRESULT move_window(FATFS* fs, LBA_t sect) {
    if (sect == fs->winsect)
        return FR_OK;
    FRESULT r = sync_window(fs);
    if (r != FR_OK)
        return r;
    r = read_sectors(fs, fs->win, sect, 1);
    // After a failed read, winsect becomes NO_SECTOR so the buffer is never taken for the
    // requested sector.
    fs->winsect = r == FR_OK ? sect : NO_SECTOR;
    return r;
}

// Steps run in order: window, FAT cache, FSInfo, device sync. Each runs only if the one before
// succeeded.
FRESULT sync_fs(FATFS* fs) {
    FRESULT r = sync_window(fs);
    if (r == FR_OK)
        r = fat_flush(fs);
    if (r == FR_OK && fs->fs_type == FS_FAT32 && fs->fsi_dirty && fs->fsi_sect != 0) {
        BYTE* s = fs->win;
        // The window was written out just above, so rebuilding FSInfo in it loses nothing.
        std::memset(s, 0, SS);
        st32(s, 0x41615252);
        st32(s + 484, 0x61417272);
        st32(s + 488, fs->free_clst);
        // An invalid hint is stored as UNKNOWN.
        st32(s + 492, valid_clst(fs, fs->last_clst) ? fs->last_clst : UNKNOWN);
        st32(s + 508, 0xAA550000);
        fs->winsect = fs->fsi_sect;
        fs->wflag = 1;
        r = sync_window(fs);
        if (r == FR_OK)
            fs->fsi_dirty = 0;
    }
    if (r == FR_OK && disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr) != RES_OK)
        r = FR_DISK_ERR;
    return r;
}

// Accepts "path", "0:path" and "00:path". Other text before a ':' that precedes any separator is
// refused, so "1:x" gives FR_INVALID_DRIVE, while "a/b:c" passes unchanged.
FRESULT parse_drive(const TCHAR** path) {
    const TCHAR* p = *path;
    if (p == nullptr)
        return FR_INVALID_NAME;
    const TCHAR* q = p;
    while (*q && *q != L':' && *q != L'\\' && *q != L'/')
        ++q;
    if (*q != L':')
        return FR_OK; // no drive prefix: drive 0
    if (q == p)
        return FR_INVALID_DRIVE;
    for (const TCHAR* d = p; d != q; ++d)
        if (*d != L'0')
            return FR_INVALID_DRIVE; // a letter, or a number other than 0
    *path = q + 1;
    return FR_OK;
}

// Mounts lazily on the first use after f_mount or invalidate_volume. exFAT is reported as
// write-protected even for reads.
FRESULT get_volume(const TCHAR** path, FATFS** out, bool write) {
    *out = nullptr;
    const FRESULT r = parse_drive(path);
    if (r != FR_OK)
        return r;
    FATFS* fs = registered;
    if (fs == nullptr)
        return FR_NOT_ENABLED;
    if (fs->fs_type == 0) {
        const FRESULT m = mount_volume(fs);
        if (m != FR_OK)
            return m;
    }
    if (fs->fs_type == FS_EXFAT)
        return FR_WRITE_PROTECTED;
    if (write && fs->wprot)
        return FR_WRITE_PROTECTED;
    *out = fs;
    return FR_OK;
}

void invalidate_volume() {
    if (registered)
        registered->fs_type = 0;
}

// An object stays valid only while its volume is still registered, mounted as FAT and carries the
// same mount id.
bool object_valid(const FATFS* fs, WORD id) {
    return fs != nullptr && fs == registered && fs->fs_type != 0 && fs->fs_type != FS_EXFAT && fs->id == id;
}

} // namespace ffi

using namespace ffi;

// Marks any registered volume unmounted, then registers fs; a null fs unregisters. With opt 1 it
// mounts now; otherwise get_volume mounts later.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt) {
    const TCHAR* p = path ? path : L"";
    const FRESULT r = parse_drive(&p);
    if (r != FR_OK)
        return r;
    if (registered)
        registered->fs_type = 0;
    registered = fs;
    if (fs == nullptr)
        return FR_OK;
    fs->fs_type = 0;
    if (opt != 1)
        return FR_OK;
    return mount_volume(fs);
}

FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, false);
    if (r != FR_OK)
        return r;
    // A free count above the cluster count (n_fatent - 2) is treated as unknown and recounted.
    if (fs->free_clst == UNKNOWN || fs->free_clst > fs->n_fatent - 2) {
        r = count_free(fs);
        if (r != FR_OK)
            return r;
    }
    if (nclst)
        *nclst = fs->free_clst;
    if (fatfs)
        *fatfs = fs;
    return FR_OK;
}
