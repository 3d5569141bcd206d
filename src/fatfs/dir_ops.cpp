// Directory operations of the interface: mkdir, unlink, stat and listing.
#include "fatfs/ff_internal.h"

#include <cstring>

using namespace ffi;

namespace {

// Copies size, change date and time, and attribute bits from the short entry; the date word sits
// two bytes after the time word. altname always gets the short name as stored, while fname gets
// the long name when one was gathered, else the short name with its case flags applied.
void fill_info(const DirItem& it, FILINFO* fno) {
    fno->fsize = ld32(it.ent + DIR_SIZE);
    fno->fdate = ld16(it.ent + DIR_MOD_TIME + 2);
    fno->ftime = ld16(it.ent + DIR_MOD_TIME);
    fno->fattrib = it.ent[DIR_ATTR] & AM_MASK;
    sfn_to_text(it.ent, fno->altname, false);
    if (it.lfn_len)
        lfn_to_text(it.lfn, it.lfn_len, fno->fname, 256);
    else
        sfn_to_text(it.ent, fno->fname, true);
}

// The first cluster of a directory found by a lookup (0 for the root).
FRESULT dir_cluster(const Lookup& lk, DWORD* sclust) {
    if (lk.root) {
        *sclust = 0;
        return FR_OK;
    }
    // A file hit cannot act as a directory, so the caller reports the path as missing.
    if (!(lk.item.ent[DIR_ATTR] & AM_DIR))
        return FR_NO_PATH;
    *sclust = entry_cluster(lk.dir.fs, lk.item.ent);
    return FR_OK;
}

// First sector of a new directory: "." and "..", the rest zero.
void dot_entries(BYTE* s, DWORD self, DWORD parent, DWORD time) {
    std::memset(s, 0, SS);
    // Entry 0 is "." pointing at the new directory itself, entry 1 is ".." pointing at its parent;
    // names are space padded to the full 11 bytes.
    for (int i = 0; i < 2; ++i) {
        BYTE* e = s + 32 * i;
        std::memset(e, ' ', 11);
        e[0] = '.';
        if (i == 1)
            e[1] = '.';
        e[DIR_ATTR] = AM_DIR;
        stamp_entry(e, time, true);
        set_entry_cluster(e, i == 0 ? self : parent);
    }
}

} // namespace

FRESULT f_mkdir(const TCHAR* path) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, true);
    if (r != FR_OK)
        return r;
    Lookup lk;
    r = follow_path(fs, path, &lk);
    // FR_OK means the name already exists. Only FR_NO_FILE, a missing last component in an
    // existing directory, lets creation go on.
    if (r == FR_OK)
        return lk.root ? FR_INVALID_NAME : FR_EXIST;
    if (r != FR_NO_FILE)
        return r;
    DWORD cl;
    if ((r = create_chain(fs, 0, &cl)) != FR_OK)
        return r;
    const DWORD now = get_fattime();
    // ".." of a directory in the root holds 0, also on FAT32.
    const DWORD parent = (fs->fs_type == FS_FAT32 && lk.dir.sclust == fs->dirbase) ? 0 : lk.dir.sclust;
    // Zeroing makes every entry after "." and ".." read as the end of the directory; the window is
    // then synced so its current sector is written before win is reused.
    r = zero_cluster(fs, cl);
    if (r == FR_OK)
        r = sync_window(fs);
    if (r == FR_OK) {
        // The window is aimed at the new sector without reading it, since dot_entries rewrites all
        // 512 bytes; wflag marks it for writing.
        fs->winsect = clst2sect(fs, cl);
        dot_entries(fs->win, cl, parent, now);
        fs->wflag = 1;
        r = dir_register(&lk);
    }
    if (r == FR_OK) {
        // dir_register leaves the new short entry in the window; a 512-byte sector holds 16
        // entries of 32 bytes, so index % 16 picks its slot.
        BYTE* e = fs->win + (lk.dir.index % 16) * 32;
        e[DIR_ATTR] = AM_DIR;
        stamp_entry(e, now, true);
        set_entry_cluster(e, cl);
        fs->wflag = 1;
        return sync_fs(fs);
    }
    // Give the cluster back; the first error is the one to report.
    if (remove_chain(fs, cl) == FR_OK)
        sync_fs(fs);
    return r;
}

FRESULT f_unlink(const TCHAR* path) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, true);
    if (r != FR_OK)
        return r;
    Lookup lk;
    if ((r = follow_path(fs, path, &lk)) != FR_OK)
        return r;
    if (lk.root)
        return FR_INVALID_NAME;
    const BYTE attr = lk.item.ent[DIR_ATTR];
    // Read-only files and directories are refused before anything changes.
    if (attr & AM_RDO)
        return FR_DENIED;
    const DWORD cl = entry_cluster(fs, lk.item.ent);
    if (attr & AM_DIR) {
        // Cluster 0 or the FAT32 root cluster means the entry points at the root, as ".." of a
        // root-level directory does.
        if (cl == 0 || (fs->fs_type == FS_FAT32 && cl == fs->dirbase))
            return FR_INT_ERR; // an entry naming the root
        bool empty = false;
        if ((r = dir_is_empty(fs, cl, &empty)) != FR_OK)
            return r;
        if (!empty)
            return FR_DENIED;
    }
    if ((r = dir_remove(&lk)) != FR_OK)
        return r;
    // cl was read before the entries were removed; an empty file has cluster 0 and no chain to
    // free.
    if (cl != 0 && (r = remove_chain(fs, cl)) != FR_OK)
        return r;
    return sync_fs(fs);
}

FRESULT f_stat(const TCHAR* path, FILINFO* fno) {
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, false);
    if (r != FR_OK)
        return r;
    Lookup lk;
    if ((r = follow_path(fs, path, &lk)) != FR_OK)
        return r;
    if (lk.root)
        return FR_INVALID_NAME;
    // A null fno turns the call into an existence check.
    if (fno)
        fill_info(lk.item, fno);
    return FR_OK;
}

FRESULT f_opendir(DIR* dp, const TCHAR* path) {
    if (dp == nullptr)
        return FR_INVALID_OBJECT;
    // Cleared first so a failed open leaves a record that f_readdir and f_closedir reject.
    dp->fs = nullptr;
    FATFS* fs;
    FRESULT r = get_volume(&path, &fs, false);
    if (r != FR_OK)
        return r;
    Lookup lk;
    if ((r = follow_path(fs, path, &lk)) != FR_OK)
        return r == FR_NO_FILE ? FR_NO_PATH : r;
    DWORD sclust;
    if ((r = dir_cluster(lk, &sclust)) != FR_OK)
        return r;
    DirPos d;
    if ((r = dir_start(&d, fs, sclust)) != FR_OK)
        return r;
    dp->fs = fs;
    dp->id = fs->id;
    dp->sclust = d.sclust;
    dp->clust = d.clust;
    dp->sect = d.sect;
    dp->index = 0;
    return FR_OK;
}

FRESULT f_readdir(DIR* dp, FILINFO* fno) {
    if (dp == nullptr || !object_valid(dp->fs, dp->id))
        return FR_INVALID_OBJECT;
    // Steps run on a copy; dp is updated only after success, so an error leaves the listing where
    // it was.
    DirPos d{dp->fs, dp->sclust, dp->clust, dp->sect, dp->index};
    FRESULT r;
    // A null fno rewinds, also after the end was reached.
    if (fno == nullptr) { // rewind
        if ((r = dir_start(&d, dp->fs, dp->sclust)) != FR_OK)
            return r;
        dp->clust = d.clust;
        dp->sect = d.sect;
        dp->index = 0;
        return FR_OK;
    }
    // The end of the listing shows as an empty fname with FR_OK.
    fno->fname[0] = 0;
    fno->altname[0] = 0;
    if (dp->sect == 0)
        return FR_OK; // past the end
    DirItem it;
    for (;;) {
        r = dir_read(&d, &it);
        // Short names starting with '.' are the "." and ".." entries and are stepped over; a
        // failing step ends the loop with its error.
        if (r == FR_OK && it.ent[0] == '.') { // "." and ".."
            r = dir_next(&d, false);
            if (r == FR_OK)
                continue;
        }
        break;
    }
    if (r == FR_OK) {
        fill_info(it, fno);
        // Moving past the item now makes the next call start at the following entry.
        r = dir_next(&d, false);
    }
    // FR_NO_FILE means the directory ran out. If it came from the step after fill_info, this call
    // still returns the item and the next call returns the empty name.
    if (r == FR_NO_FILE) {
        dp->sect = 0;
        return FR_OK;
    }
    if (r != FR_OK)
        return r;
    dp->clust = d.clust;
    dp->sect = d.sect;
    dp->index = d.index;
    return FR_OK;
}

FRESULT f_closedir(DIR* dp) {
    if (dp == nullptr || !object_valid(dp->fs, dp->id))
        return FR_INVALID_OBJECT;
    // Closing only clears fs; nothing is written.
    dp->fs = nullptr;
    return FR_OK;
}
