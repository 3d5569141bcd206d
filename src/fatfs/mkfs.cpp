// Formatting: the layout of a FAT12/16/32 volume for a device size, then the boot sector, FAT
// copies, root directory, FSInfo and (optionally) an MBR.
//
// The layout is computed and checked completely before the first write, so a format that
// cannot be done leaves the device untouched.
#include "fatfs/ff_internal.h"

#include <cstring>
#include <vector>

using namespace ffi;

namespace {

// Filled in by plan_fat32 or plan_fat16 and read by the writers. rsv, fsize and data count from
// base, not from sector 0 of the disk.
struct Layout {
    BYTE type = 0;
    DWORD csize = 0; // sectors per cluster
    DWORD rsv = 0;   // reserved sectors
    DWORD fsize = 0; // sectors per FAT
    DWORD n_fats = 0;
    DWORD n_root = 0; // root entries (FAT12/16)
    // Data clusters that fit after the first data sector.
    DWORD nclst = 0;
    DWORD data = 0; // first data sector, relative to the volume
    LBA_t base = 0; // first sector of the volume
    LBA_t size = 0; // sectors of the volume
};

// Rounds up, and truncates the result to 32 bits.
DWORD ceil_div(std::uint64_t a, std::uint64_t b) {
    return DWORD((a + b - 1) / b);
}
bool is_pow2(DWORD v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Lays out a FAT32 volume with the given cluster size; false if it does not fit.
bool plan_fat32(Layout* l, DWORD csize, DWORD align) {
    l->type = FS_FAT32;
    l->csize = csize;
    l->n_root = 0;
    // Covers the boot sector, FSInfo at 1, the backup boot sector at 6 and the FSInfo copy at 7,
    // where write_volume puts them.
    l->rsv = 32;
    if (l->size <= l->rsv + csize)
        return false;
    // Upper bound on clusters that ignores the FATs' own space, so the FAT is sized for at least
    // as many clusters as remain.
    const DWORD ncl_max = (l->size - l->rsv) / csize;
    // 4 bytes per entry plus two reserved entries: ncl_max 1000 gives 4008 bytes, which is 8
    // sectors.
    l->fsize = ceil_div((std::uint64_t(ncl_max) + 2) * 4, SS);
    std::uint64_t data = std::uint64_t(l->rsv) + std::uint64_t(l->fsize) * l->n_fats;
    // Padding that puts the first data sector (base + data) on an align boundary: base 64, data 40
    // and align 64 give pad 24.
    const std::uint64_t pad = (align - (l->base + data) % align) % align;
    // The padding goes into the reserved area, so the FATs start later and the data area lands
    // aligned.
    l->rsv += DWORD(pad);
    data += pad;
    // rsv must fit the 16-bit field of the boot sector, and at least one cluster must remain.
    if (l->rsv > 0xFFFF || data + csize > l->size)
        return false;
    l->data = DWORD(data);
    l->nclst = DWORD((l->size - data) / csize);
    // The cluster count decides the FAT type, so a count outside the FAT32 range rejects this
    // cluster size.
    return l->nclst >= MIN_FAT32 && l->nclst <= MAX_FAT32;
}

// Lays out a FAT12 or FAT16 volume (by cluster count); false if it does not fit.
bool plan_fat16(Layout* l, DWORD csize, DWORD align, DWORD n_root) {
    l->csize = csize;
    l->n_root = n_root;
    l->rsv = 1;
    // 16 entries of 32 bytes per sector; f_mkfs rounds n_root to a multiple of 16.
    const DWORD root_secs = n_root / 16;
    if (l->size <= l->rsv + root_secs + csize)
        return false;
    const DWORD ncl_max = (l->size - l->rsv - root_secs) / csize;
    // Below MIN_FAT16 the estimate needs FAT12 at 1.5 bytes per entry, otherwise FAT16 at 2.
    // ncl_max 1000 gives 1002*3 = 3006 bytes over 1024, which is 3 sectors.
    const bool fat12 = ncl_max < MIN_FAT16;
    l->fsize = fat12 ? ceil_div((std::uint64_t(ncl_max) + 2) * 3, 2 * SS)
                     : ceil_div((std::uint64_t(ncl_max) + 2) * 2, SS);
    // The root directory follows the FATs.
    std::uint64_t data = std::uint64_t(l->rsv) + std::uint64_t(l->fsize) * l->n_fats + root_secs;
    const std::uint64_t pad = (align - (l->base + data) % align) % align;
    l->rsv += DWORD(pad);
    data += pad;
    if (l->rsv > 0xFFFF || data + csize > l->size)
        return false;
    l->data = DWORD(data);
    l->nclst = DWORD((l->size - data) / csize);
    // The type comes from the final count, which can only be lower than the estimate; a FAT sized
    // at 2 bytes per entry is also large enough for FAT12.
    l->type = l->nclst < MIN_FAT16 ? FS_FAT12 : FS_FAT16;
    // fsize must fit the 16-bit FAT size field of the boot sector.
    return l->nclst >= 1 && l->nclst < MIN_FAT32 && l->fsize <= 0xFFFF;
}

// Cluster size by volume size when the caller leaves it open.
DWORD auto_csize32(LBA_t size) {
    // Thresholds are in sectors: a volume of 1000000 sectors gets 8.
    return size <= 532480 ? 1 : size <= 16777216 ? 8 : size <= 33554432 ? 16 : size <= 67108864 ? 32 : 64;
}

bool plan(Layout* l, BYTE type, DWORD au, DWORD align, DWORD n_root) {
    if (type == FS_FAT32) {
        // au is in sectors; FAT32 accepts at most 64.
        if (au)
            return au <= 64 && plan_fat32(l, au, align);
        // Halves from the size-based start, for example 8, 4, 2, 1, and stops when c reaches 0.
        for (DWORD c = auto_csize32(l->size); c >= 1; c /= 2)
            if (plan_fat32(l, c, align))
                return true;
        return false;
    }
    if (au)
        return plan_fat16(l, au, align, n_root);
    for (DWORD c = 1; c <= 128; c *= 2) // the smallest cluster size whose count fits FAT16
        if (plan_fat16(l, c, align, n_root))
            return true;
    return false;
}

// Packs an LBA into the 3-byte head/sector/cylinder form for 255 heads and 63 sectors per track;
// cylinders past 1023 get a fixed triple. LBA 63 gives head 1, sector 1, cylinder 0.
void chs(BYTE* p, LBA_t lba) {
    const DWORD cyl = lba / (255 * 63);
    if (cyl > 1023) {
        p[0] = 0xFE;
        p[1] = 0xFF;
        p[2] = 0xFF;
        return;
    }
    p[0] = BYTE((lba / 63) % 255);
    // Sector in the low 6 bits, cylinder bits 8-9 moved into bits 6-7.
    p[1] = BYTE((lba % 63 + 1) | ((cyl >> 2) & 0xC0));
    p[2] = BYTE(cyl);
}

// The same bytes serve as the primary boot sector and, on FAT32, the backup at sector 6.
void boot_sector(BYTE* b, const Layout& l, DWORD serial) {
    std::memset(b, 0, SS);
    const bool f32 = l.type == FS_FAT32;
    b[0] = 0xEB;
    b[1] = f32 ? 0x58 : 0x3C;
    b[2] = 0x90;
    std::memcpy(b + 3, "CORVANE ", 8);
    st16(b + 11, SS);
    b[13] = BYTE(l.csize);
    st16(b + 14, WORD(l.rsv));
    b[16] = BYTE(l.n_fats);
    st16(b + 17, WORD(l.n_root));
    // The 16-bit total goes in only for FAT12/16 below 65536 sectors; every other volume uses the
    // 32-bit field.
    if (!f32 && l.size < 0x10000)
        st16(b + 19, WORD(l.size));
    else
        st32(b + 32, l.size);
    b[21] = 0xF8;
    // The same geometry that chs assumes.
    st16(b + 24, 63);
    st16(b + 26, 255);
    // Hidden sectors: the volume's offset on the disk.
    st32(b + 28, l.base);
    BYTE* ext = b + 36;
    // FAT32 stores the FAT size in a 32-bit field, and its extended fields start at 64. FAT12/16
    // use the 16-bit field at 22 and extended fields at 36.
    if (f32) {
        st32(b + 36, l.fsize);
        st32(b + 44, 2); // root directory cluster
        st16(b + 48, 1); // FSInfo sector
        st16(b + 50, 6); // backup boot sector
        ext = b + 64;
    } else {
        st16(b + 22, WORD(l.fsize));
    }
    ext[0] = 0x80; // drive number
    ext[2] = 0x29; // extended boot signature
    st32(ext + 3, serial);
    std::memcpy(ext + 7, "NO NAME    ", 11);
    std::memcpy(ext + 18, l.type == FS_FAT32 ? "FAT32   " : l.type == FS_FAT16 ? "FAT16   " : "FAT12   ", 8);
    // Not bootable: halt.
    BYTE* code = ext + 26;
    code[0] = 0xFA;
    code[1] = 0xF4;
    code[2] = 0xEB;
    code[3] = 0xFD;
    st16(b + 510, 0xAA55);
}

// Writes to drive 0 through disk_write and refuses any range past the disk's end. zero() clears a
// span in batches of the work buffer's whole sectors.
class Writer {
public:
    // f_mkfs requires len of at least SS, so cap_ is at least 1, which zero's loop needs to make
    // progress.
    Writer(LBA_t disk_sectors, BYTE* work, UINT len) : disk_(disk_sectors), work_(work), cap_(len / SS) {}

    FRESULT put(const BYTE* buf, LBA_t sect, UINT count) {
        // 64-bit sum, so sect + count cannot wrap.
        if (std::uint64_t(sect) + count > disk_)
            return FR_DISK_ERR;
        return disk_write(0, buf, sect, count) == RES_OK ? FR_OK : FR_DISK_ERR;
    }
    FRESULT zero(LBA_t sect, DWORD count) {
        // Cleared once; put takes the buffer as const. With cap_ 64, count 150 goes out as 64, 64
        // and 22 sectors.
        std::memset(work_, 0, std::size_t(cap_) * SS);
        while (count > 0) {
            const UINT n = count < cap_ ? UINT(count) : cap_;
            const FRESULT r = put(work_, sect, n);
            if (r != FR_OK)
                return r;
            sect += n;
            count -= n;
        }
        return FR_OK;
    }

private:
    LBA_t disk_;
    BYTE* work_;
    UINT cap_;
};

FRESULT write_volume(Writer& w, const Layout& l, DWORD serial, BYTE* s) {
    const bool f32 = l.type == FS_FAT32;
    // Zeroes from base up to data: the reserved area, every FAT and the FAT12/16 root. On FAT32 it
    // also zeroes the root directory cluster.
    FRESULT r = w.zero(l.base, l.data + (f32 ? l.csize : 0)); // system area and the FAT32 root
    // Only the first sector of each FAT gets content. Entry 0 carries the 0xF8 also written at
    // boot sector byte 21, and on FAT32 cluster 2 ends the root's chain.
    for (DWORD i = 0; i < l.n_fats && r == FR_OK; ++i) {
        std::memset(s, 0, SS);
        if (l.type == FS_FAT12) {
            st32(s, 0x00FFFFF8);
        } else if (l.type == FS_FAT16) {
            st32(s, 0xFFFFFFF8);
        } else {
            st32(s, 0x0FFFFFF8);
            st32(s + 4, 0x0FFFFFFF);
            st32(s + 8, 0x0FFFFFFF); // root directory
        }
        // Copy i lies i*fsize sectors after the end of the reserved area.
        r = w.put(s, l.base + l.rsv + i * l.fsize, 1);
    }
    if (r == FR_OK && f32) {
        std::memset(s, 0, SS);
        st32(s, 0x41615252);
        st32(s + 484, 0x61417272);
        // Free clusters: every cluster except 2, which the root holds.
        st32(s + 488, l.nclst - 1);
        st32(s + 492, 2); // last allocated cluster
        st32(s + 508, 0xAA550000);
        // FSInfo goes to sector 1 and its copy to 7, the places boot_sector names for FAT32.
        r = w.put(s, l.base + 1, 1);
        if (r == FR_OK)
            r = w.put(s, l.base + 7, 1);
        boot_sector(s, l, serial);
        if (r == FR_OK)
            r = w.put(s, l.base + 6, 1);
    }
    // The boot sector comes last: an interrupted format leaves no volume behind.
    if (r == FR_OK) {
        // s may still hold a FAT sector, so the boot sector is built again here.
        boot_sector(s, l, serial);
        r = w.put(s, l.base, 1);
    }
    return r;
}

// One partition entry, in the first slot at offset 446, covers the whole volume; the serial also
// goes to offset 440.
FRESULT write_mbr(Writer& w, const Layout& l, DWORD serial, BYTE* s) {
    std::memset(s, 0, SS);
    st32(s + 440, serial);
    BYTE* e = s + 446;
    chs(e + 1, l.base);
    // The type code depends on the FAT type and, for FAT16, on whether the volume has fewer than
    // 65536 sectors.
    e[4] = l.type == FS_FAT32 ? 0x0C : l.type == FS_FAT12 ? 0x01 : l.size < 0x10000 ? 0x04 : 0x06;
    chs(e + 5, l.base + l.size - 1);
    st32(e + 8, l.base);
    st32(e + 12, l.size);
    st16(s + 510, 0xAA55);
    return w.put(s, 0, 1);
}

} // namespace

FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len) {
    // A null path is treated as an empty one.
    const TCHAR* p = path ? path : L"";
    FRESULT r = parse_drive(&p);
    if (r != FR_OK)
        return r;
    const MKFS_PARM defaults{FM_ANY, 1, 0, 512, 0};
    const MKFS_PARM& o = opt ? *opt : defaults;
    BYTE fmt = o.fmt;
    // A format with no FAT type bit is widened to any type.
    if ((fmt & FM_ANY) == 0)
        fmt |= FM_ANY;
    const DWORD n_fats = o.n_fat ? o.n_fat : 1;
    // Root entries are rounded up to whole sectors of 16: 100 becomes 112.
    const DWORD n_root = o.n_root ? (o.n_root + 15) / 16 * 16 : 512;
    if (n_fats > 2 || n_root > 32768 || (o.align && (!is_pow2(o.align) || o.align > 32768)))
        return FR_INVALID_PARAMETER;
    // au_size is in bytes: a power of two from SS to 0x10000, or 0 to let plan choose.
    if (o.au_size && (!is_pow2(o.au_size) || o.au_size < SS || o.au_size > 0x10000))
        return FR_INVALID_PARAMETER;
    const DWORD au = o.au_size / SS;
    std::vector<BYTE> own;
    // Without a caller's buffer, 64 sectors are allocated here; own frees them on return.
    if (work == nullptr) {
        own.resize(64 * SS);
        work = own.data();
        len = UINT(own.size());
    }
    if (len < SS)
        return FR_NOT_ENOUGH_CORE;

    invalidate_volume();
    const DSTATUS st = disk_initialize(0);
    if (st & (STA_NOINIT | STA_NODISK))
        return FR_NOT_READY;
    if (st & STA_PROTECT)
        return FR_WRITE_PROTECTED;
    LBA_t disk = 0;
    if (disk_ioctl(0, GET_SECTOR_COUNT, &disk) != RES_OK)
        return FR_DISK_ERR;
    DWORD align = o.align;
    // The default alignment is the block size the device reports, or 1 sector when the query fails
    // or gives an unusable value.
    if (align == 0) {
        DWORD blk = 1;
        if (disk_ioctl(0, GET_BLOCK_SIZE, &blk) != RES_OK || !is_pow2(blk) || blk > 32768)
            blk = 1;
        align = blk;
    }

    Layout l;
    l.n_fats = n_fats;
    if (fmt & FM_SFD) {
        l.base = 0;
    } else {
        // align 8 gives 64, align 1 gives 63.
        l.base = (63 + align - 1) / align * align; // first boundary at or after the usual first track
    }
    // A volume that would be smaller than 64 sectors is refused before any write.
    if (l.base >= disk || disk - l.base < 64)
        return FR_MKFS_ABORTED;
    l.size = disk - l.base;

    BYTE order[2];
    UINT n_order = 0;
    const bool want32 = fmt & FM_FAT32, want16 = fmt & FM_FAT;
    if (want32 && want16) {
        const bool big = l.size >= 1048576; // 512 MiB and more: FAT32 first
        order[n_order++] = big ? FS_FAT32 : FS_FAT16;
        order[n_order++] = big ? FS_FAT16 : FS_FAT32;
    } else if (want32) {
        order[n_order++] = FS_FAT32;
    } else if (want16) {
        order[n_order++] = FS_FAT16;
    }
    bool ok = false;
    // The first type in order whose plan succeeds is used; each attempt overwrites l.
    for (UINT i = 0; i < n_order && !ok; ++i)
        ok = plan(&l, order[i], au, align, n_root);
    if (!ok)
        return FR_MKFS_ABORTED;

    // The serial mixes the time with the disk size.
    const DWORD serial = get_fattime() ^ (disk * 2654435761u);
    Writer w(disk, static_cast<BYTE*>(work), len);
    BYTE s[SS];
    if ((r = write_volume(w, l, serial, s)) != FR_OK)
        return r;
    // The MBR is written only for a partitioned format, after the volume.
    if (!(fmt & FM_SFD) && (r = write_mbr(w, l, serial, s)) != FR_OK)
        return r;
    // Reports success only if the device's cache sync succeeds.
    return disk_ioctl(0, CTRL_SYNC, nullptr) == RES_OK ? FR_OK : FR_DISK_ERR;
}
