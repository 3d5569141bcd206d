// Files: open (with create and truncate), read, write, sync, close.
//
// Whole sectors go straight between the caller's buffer and the device, as many contiguous
// clusters at a time as the chain (or the allocator) offers; only a partial sector passes
// through the file's own buffer.
#include "fatfs/ff_internal.h"

#include <cstring>

using namespace ffi;

namespace {

// Set whenever the start cluster, size or contents change, and also set by f_open after
// truncating. f_sync rewrites the directory entry only while it is set, and clears it afterwards.
constexpr BYTE FA_MODIFIED = 0x40; // the directory entry needs an update
// Set by f_write when it copies into buf. Each move to another sector first calls flush_buf, which
// writes buf to fp->sect, so buffered bytes are not dropped.
constexpr BYTE FA_DIRTY = 0x80;    // buf holds data not yet written

// Rejects a null handle, or one whose fs and id do not pass object_valid. f_open copies fs->id
// into fp->id, and a successful f_close sets fp->fs to null.
FRESULT validate(FIL* fp) {
    if (fp == nullptr || !object_valid(fp->fs, fp->id))
        return FR_INVALID_OBJECT;
    return FR_OK;
}

FRESULT flush_buf(FIL* fp) {
    // A clean buffer costs no write. On a failed write the flag stays set, so the same sector is
    // still pending.
    if (!(fp->flag & FA_DIRTY))
        return FR_OK;
    const FRESULT r = write_sectors(fp->fs, fp->buf, fp->sect, 1);
    if (r == FR_OK)
        fp->flag &= BYTE(~FA_DIRTY);
    return r;
}

// The cluster holding byte fp->fptr, when fptr starts a cluster: the first one, or the next
// of the chain; grow: allocate when the chain ends.
FRESULT enter_cluster(FIL* fp, bool grow, DWORD* out) {
    FATFS* fs = fp->fs;
    FRESULT r;
    DWORD c;
    // At offset 0 the cluster comes from sclust. An empty file has sclust 0 and gets a new chain
    // only when growing; FA_MODIFIED then records that the entry must name it.
    if (fp->fptr == 0) {
        c = fp->sclust;
        if (c == 0) {
            if (!grow)
                return FR_INT_ERR;
            if ((r = create_chain(fs, 0, &c)) != FR_OK)
                return r;
            fp->sclust = c;
            fp->flag |= FA_MODIFIED;
        } else if (!valid_clst(fs, c)) {
            return FR_INT_ERR;
        }
    } else {
        // At any later cluster boundary, fp->clust still holds the cluster of the byte before
        // fptr, so the next one is read from the chain.
        if ((r = next_cluster(fs, fp->clust, &c)) != FR_OK)
            return r;
        if (c == EOC) {
            if (!grow)
                return FR_INT_ERR; // the chain is shorter than the size says
            // Appends a cluster after the current last one.
            if ((r = create_chain(fs, fp->clust, &c)) != FR_OK)
                return r;
        }
    }
    *out = c;
    return FR_OK;
}

// A run of whole sectors from sector csect of cluster clust: up to want sectors over the
// clusters that follow contiguously. Returns its length and the cluster of its last sector.
FRESULT sector_run(FATFS* fs, DWORD clust, DWORD csect, UINT want, bool grow, UINT* len, DWORD* last) {
    // Sectors left in clust from csect on: with csize 8 and csect 3, have is 5.
    const DWORD have = fs->csize - csect;
    DWORD more = 0;
    if (want > have) {
        // Asks for enough further clusters to cover the rest, rounded up: want 20, have 5 and
        // csize 8 ask for (15+7)/8 = 2. more receives the count contiguous_run reports.
        const FRESULT r = contiguous_run(fs, clust, (want - have + fs->csize - 1) / fs->csize, grow, &more);
        if (r != FR_OK)
            return r;
    }
    // 64-bit, so clusters times csize cannot wrap before the clamp to want.
    const std::uint64_t total = have + std::uint64_t(more) * fs->csize;
    *len = total < want ? UINT(total) : want;
    *last = clust + DWORD((csect + *len - 1) / fs->csize);
    return FR_OK;
}

// Moves fp to the start of a sector (fptr % 512 == 0): sets *sect and, when the sector starts a
// cluster, fp->clust.
FRESULT enter_sector(FIL* fp, bool grow, LBA_t* sect) {
    FATFS* fs = fp->fs;
    // Sector index inside the cluster; the mask needs csize to be a power of two. For fptr 5120
    // and csize 8: 10 & 7 = 2.
    const DWORD csect = (fp->fptr / SS) & (fs->csize - 1);
    // Only on a cluster boundary does the cluster change; otherwise fp->clust already holds fptr's
    // cluster.
    if (csect == 0) {
        DWORD c;
        const FRESULT r = enter_cluster(fp, grow, &c);
        if (r != FR_OK)
            return r;
        fp->clust = c;
    }
    *sect = clst2sect(fs, fp->clust) + csect;
    return FR_OK;
}

// After a transfer failed: a full volume can be retried, anything else makes the file unusable.
FRESULT fail(FIL* fp, FRESULT r) {
    // f_read, f_write and f_sync check err first, so once it is set they return the stored code
    // from then on.
    if (r != FR_DENIED)
        fp->err = BYTE(r);
    return r;
}

} // namespace

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode) {
    if (fp == nullptr)
        return FR_INVALID_OBJECT;
    // Cleared first, so any early return leaves fp failing validate.
    fp->fs = nullptr;
    // Unknown mode bits are dropped.
    mode &= FA_READ | FA_WRITE | FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS;
    const bool creating = mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS);
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, mode & ~FA_READ);
    if (r != FR_OK)
        return r;
    Lookup lk;
    r = follow_path(fs, path, &lk);
    // The root directory itself cannot be opened as a file.
    if (r == FR_OK && lk.root)
        return FR_INVALID_NAME;
    bool modified = false;
    if (creating) {
        if (r == FR_NO_FILE) {
            if ((r = dir_register(&lk)) != FR_OK)
                return r;
            // Byte offset of the new entry in the volume window: 16 entries of 32 bytes per
            // sector, so index 21 lies at 5*32 = 160.
            BYTE* e = fs->win + (lk.dir.index % 16) * 32;
            e[DIR_ATTR] = AM_ARC;
            stamp_entry(e, get_fattime(), true);
            // lk.item.ent becomes a copy of the new entry, so the code below reads start cluster 0
            // and size 0 from it.
            std::memcpy(lk.item.ent, e, 32);
            if ((r = sync_fs(fs)) != FR_OK)
                return r;
        } else if (r == FR_OK) {
            // Every create mode refuses read-only files and directories.
            if (lk.item.ent[DIR_ATTR] & (AM_RDO | AM_DIR))
                return FR_DENIED;
            if (mode & FA_CREATE_NEW)
                return FR_EXIST;
            if (mode & FA_CREATE_ALWAYS) {
                // Truncate: the entry forgets the chain first, so a failure leaves lost clusters,
                // never a chain used twice.
                const DWORD old = entry_cluster(fs, lk.item.ent);
                BYTE* e;
                if ((r = dir_entry(&lk.dir, &e)) != FR_OK)
                    return r;
                set_entry_cluster(e, 0);
                st32(e + DIR_SIZE, 0);
                e[DIR_ATTR] = AM_ARC;
                stamp_entry(e, get_fattime(), true);
                // Marks the window dirty, so sync_fs writes the changed entry.
                fs->wflag = 1;
                std::memcpy(lk.item.ent, e, 32);
                if (old != 0 && (r = remove_chain(fs, old)) != FR_OK)
                    return r;
                if ((r = sync_fs(fs)) != FR_OK)
                    return r;
                // The handle starts flagged as modified, so f_sync writes the entry again with its
                // final size.
                modified = true;
            }
        } else {
            return r;
        }
    } else {
        if (r != FR_OK)
            return r;
        // Plain open reports a directory as FR_NO_FILE.
        if (lk.item.ent[DIR_ATTR] & AM_DIR)
            return FR_NO_FILE;
        if ((mode & FA_WRITE) && (lk.item.ent[DIR_ATTR] & AM_RDO))
            return FR_DENIED;
    }
    // Zeroing sets fptr, clust, err and every flag to zero before the fields below are filled.
    std::memset(fp, 0, sizeof *fp);
    fp->fs = fs;
    fp->id = fs->id;
    fp->flag = BYTE((mode & (FA_READ | FA_WRITE)) | (modified ? FA_MODIFIED : 0));
    fp->sclust = entry_cluster(fs, lk.item.ent);
    fp->objsize = ld32(lk.item.ent + DIR_SIZE);
    // buf holds no sector yet, so the first partial access reads one.
    fp->sect = NO_SECTOR;
    // f_sync finds the entry again through this sector and byte offset, without a new path lookup.
    fp->dir_sect = lk.dir.sect;
    fp->dir_ofs = (lk.dir.index % 16) * 32;
    return FR_OK;
}

FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br) {
    if (br == nullptr || (buff == nullptr && btr != 0))
        return FR_INVALID_PARAMETER;
    *br = 0;
    FRESULT r = validate(fp);
    if (r != FR_OK)
        return r;
    if (fp->err)
        return FRESULT(fp->err);
    if (!(fp->flag & FA_READ))
        return FR_DENIED;
    FATFS* fs = fp->fs;
    // Clamps the request to the bytes left. At end of file btr becomes 0, and the call returns
    // FR_OK with *br 0.
    if (btr > fp->objsize - fp->fptr)
        btr = fp->objsize - fp->fptr;
    BYTE* out = static_cast<BYTE*>(buff);
    while (btr > 0) {
        UINT off = fp->fptr % SS;
        if (off == 0) {
            LBA_t sect;
            // Entering the sector may change fp->clust; the flush then writes any dirty data
            // before buf can be reused.
            if ((r = enter_sector(fp, false, &sect)) != FR_OK || (r = flush_buf(fp)) != FR_OK)
                return fail(fp, r);
            // Whole sectors bypass buf: btr 1500 reads 2 sectors directly, then 476 bytes through
            // buf.
            const UINT whole = btr / SS;
            if (whole > 0) {
                UINT n;
                DWORD last;
                // The run may be shorter than whole when clusters are not contiguous; the loop
                // then continues from the new fptr.
                if ((r = sector_run(fs, fp->clust, sect - clst2sect(fs, fp->clust), whole, false, &n,
                                    &last)) != FR_OK)
                    return fail(fp, r);
                if ((r = read_sectors(fs, out, sect, n)) != FR_OK)
                    return fail(fp, r);
                // fp->clust must name the cluster of the last sector read, so that enter_cluster
                // follows the chain from it at the next boundary.
                fp->clust = last;
                const UINT bytes = n * SS;
                out += bytes;
                fp->fptr += bytes;
                *br += bytes;
                btr -= bytes;
                continue;
            }
            if (fp->sect != sect) {
                // Cleared before the read, so a failed read does not leave buf labelled with a
                // sector it does not hold.
                fp->sect = NO_SECTOR;
                if ((r = read_sectors(fs, fp->buf, sect, 1)) != FR_OK)
                    return fail(fp, r);
                fp->sect = sect;
            }
        }
        // Copies up to the end of this sector or of the request, whichever comes first.
        const UINT n = btr < SS - off ? btr : SS - off;
        std::memcpy(out, fp->buf + off, n);
        out += n;
        fp->fptr += n;
        *br += n;
        btr -= n;
    }
    return FR_OK;
}

FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw) {
    if (bw == nullptr || (buff == nullptr && btw != 0))
        return FR_INVALID_PARAMETER;
    *bw = 0;
    FRESULT r = validate(fp);
    if (r != FR_OK)
        return r;
    if (fp->err)
        return FRESULT(fp->err);
    if (!(fp->flag & FA_WRITE))
        return FR_DENIED;
    FATFS* fs = fp->fs;
    if (btw > 0xFFFFFFFFu - fp->fptr) // file size limit of FAT
        return FR_DENIED;
    const BYTE* in = static_cast<const BYTE*>(buff);
    while (btw > 0) {
        const UINT off = fp->fptr % SS;
        if (off == 0) {
            LBA_t sect;
            // Growing: the chain is extended when the write goes past its end.
            if ((r = enter_sector(fp, true, &sect)) != FR_OK || (r = flush_buf(fp)) != FR_OK)
                return fail(fp, r);
            // Set before any data moves, because enter_sector may already have changed the chain.
            fp->flag |= FA_MODIFIED;
            const UINT whole = btw / SS;
            if (whole > 0) {
                UINT n;
                DWORD last;
                if ((r = sector_run(fs, fp->clust, sect - clst2sect(fs, fp->clust), whole, true, &n,
                                    &last)) != FR_OK)
                    return fail(fp, r);
                if ((r = write_sectors(fs, in, sect, n)) != FR_OK)
                    return fail(fp, r);
                // Tests whether fp->sect lies in [sect, sect+n).
                if (fp->sect >= sect && fp->sect - sect < n)
                    fp->sect = NO_SECTOR; // overwritten behind the buffer's back
                fp->clust = last;
                const UINT bytes = n * SS;
                in += bytes;
                fp->fptr += bytes;
                *bw += bytes;
                btw -= bytes;
                if (fp->fptr > fp->objsize)
                    fp->objsize = fp->fptr;
                continue;
            }
            if (fp->sect != sect) {
                fp->sect = NO_SECTOR;
                // A partial write inside the file must keep the sector's other bytes, so it reads
                // the sector first. Past the end there is nothing to keep, and buf is zeroed
                // instead.
                if (fp->fptr < fp->objsize) {
                    if ((r = read_sectors(fs, fp->buf, sect, 1)) != FR_OK)
                        return fail(fp, r);
                } else {
                    std::memset(fp->buf, 0, SS);
                }
                fp->sect = sect;
            }
        }
        const UINT n = btw < SS - off ? btw : SS - off;
        std::memcpy(fp->buf + off, in, n);
        // buf now differs from the disk until the next sector change, f_sync or f_close.
        fp->flag |= FA_DIRTY | FA_MODIFIED;
        in += n;
        fp->fptr += n;
        *bw += n;
        btw -= n;
        // The size grows only when fptr passes it; writing inside the file leaves it as it is.
        if (fp->fptr > fp->objsize)
            fp->objsize = fp->fptr;
    }
    return FR_OK;
}

FRESULT f_sync(FIL* fp) {
    FRESULT r = validate(fp);
    if (r != FR_OK)
        return r;
    if (fp->err)
        return FRESULT(fp->err);
    // Nothing changed since open or the last sync, so there is no disk access.
    if (!(fp->flag & FA_MODIFIED))
        return FR_OK;
    FATFS* fs = fp->fs;
    // Data comes first, then the entry: move_window loads the entry's sector into the volume
    // window.
    if ((r = flush_buf(fp)) != FR_OK || (r = move_window(fs, fp->dir_sect)) != FR_OK)
        return fail(fp, r);
    BYTE* e = fs->win + fp->dir_ofs;
    e[DIR_ATTR] |= AM_ARC;
    set_entry_cluster(e, fp->sclust);
    st32(e + DIR_SIZE, fp->objsize);
    // Called with false here, and with true at creation and truncation in f_open.
    stamp_entry(e, get_fattime(), false);
    fs->wflag = 1;
    if ((r = sync_fs(fs)) != FR_OK)
        return fail(fp, r);
    // Cleared only after sync_fs returned FR_OK.
    fp->flag &= BYTE(~FA_MODIFIED);
    return FR_OK;
}

FRESULT f_close(FIL* fp) {
    const FRESULT r = f_sync(fp);
    // The handle is released only on success. After a stored error, f_sync returns fp->err, so
    // each further f_close returns that same code.
    if (r == FR_OK)
        fp->fs = nullptr;
    return r;
}
