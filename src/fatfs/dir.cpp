// Directories: walking entries, long-name sequences, path lookup, adding and removing entries.
//
// Every walk is bounded by the largest legal directory (65536 entries), so a damaged chain
// that loops ends like a directory without the name.
#include "fatfs/ff_internal.h"

#include <cstring>
#include <vector>

namespace ffi {

namespace {

// Directory entries are 32 bytes, so a 512-byte sector holds 16 of them.
constexpr UINT ENTRIES_PER_SECTOR = SS / 32;

bool is_sep(TCHAR c) {
    return c == L'\\' || c == L'/';
}

// Reads entries from the current position until one matches by long name or, when the short name
// was made without loss (NS_LOSS clear), by its 11 bytes. On a match dp stays on the short entry;
// FR_NO_FILE if the end comes first.
FRESULT dir_find(DirPos* dp, const NameBuf* nb, DirItem* it) {
    for (;;) {
        FRESULT r = dir_read(dp, it);
        if (r != FR_OK)
            return r;
        if ((it->lfn_len && lfn_equal(it->lfn, it->lfn_len, nb->lfn, nb->len)) ||
            (!(nb->flags & NS_LOSS) && std::memcmp(it->ent, nb->sfn, 11) == 0))
            return FR_OK;
        if ((r = dir_next(dp, false)) != FR_OK)
            return r;
    }
}

// Picks the lowest numeric tail no short name of the directory uses.
FRESULT choose_tail(FATFS* fs, DWORD sclust, NameBuf* nb) {
    // A directory holds at most MAX_DIR_ENTRIES names, so a free number exists below that.
    std::vector<bool> used(MAX_DIR_ENTRIES + 2);
    DirPos d;
    DirItem it;
    FRESULT r = dir_start(&d, fs, sclust);
    // Walks the whole directory, marking every tail number tail_of reports that fits in the
    // vector. Then it takes the smallest unmarked number from 1: with ~1 and ~2 present, the tail
    // becomes 3.
    while (r == FR_OK) {
        if ((r = dir_read(&d, &it)) != FR_OK)
            break;
        const DWORD n = tail_of(it.ent, nb->sfn);
        if (n < used.size())
            used[n] = true;
        r = dir_next(&d, false);
    }
    // Only the normal end of the directory counts as a finished scan; any other error aborts.
    if (r != FR_NO_FILE)
        return r;
    DWORD n = 1;
    while (used[n])
        ++n;
    BYTE basis[11];
    // apply_tail writes into nb->sfn, so it works from a separate copy of the basis.
    std::memcpy(basis, nb->sfn, 11);
    apply_tail(nb->sfn, basis, n);
    return FR_OK;
}

// Finds (or makes, growing the directory) count consecutive free entries; *start is the first.
FRESULT dir_alloc(FATFS* fs, DWORD sclust, UINT count, DirPos* start) {
    DirPos d;
    FRESULT r = dir_start(&d, fs, sclust);
    UINT run = 0;
    // Counts consecutive free (0) or deleted entries; a used entry resets the run. A stretching
    // dir_next appends zeroed clusters, whose entries read as free. A fixed root or the entry
    // limit ends with FR_DENIED.
    while (r == FR_OK) {
        BYTE* e;
        if ((r = dir_entry(&d, &e)) != FR_OK)
            return r;
        if (e[0] == 0 || e[0] == DDEM) {
            if (run == 0)
                *start = d;
            if (++run == count)
                return FR_OK;
        } else {
            run = 0;
        }
        r = dir_next(&d, true);
    }
    return r;
}

} // namespace

FRESULT dir_start(DirPos* dp, FATFS* fs, DWORD sclust) {
    dp->fs = fs;
    dp->index = 0;
    // On FAT32, cluster 0 means the root, whose first cluster is dirbase. On FAT12/16 it stays 0:
    // the fixed root region starting at sector dirbase.
    if (sclust == 0 && fs->fs_type == FS_FAT32)
        sclust = fs->dirbase;
    dp->sclust = sclust;
    dp->clust = sclust;
    if (sclust == 0) {
        dp->sect = fs->dirbase;
        return FR_OK;
    }
    if (!valid_clst(fs, sclust))
        return FR_INT_ERR;
    dp->sect = clst2sect(fs, sclust);
    return FR_OK;
}

// Advances one entry. The sector changes every ENTRIES_PER_SECTOR entries and the cluster every
// csize sectors. With 16 entries per sector and csize 4, index 64 gives 64/16 = 4 and 4 % 4 = 0,
// so the FAT is followed. The end is FR_NO_FILE for reading and FR_DENIED when stretching.
FRESULT dir_next(DirPos* dp, bool stretch) {
    FATFS* fs = dp->fs;
    const DWORD i = dp->index + 1;
    const FRESULT end = stretch ? FR_DENIED : FR_NO_FILE;
    if (i >= MAX_DIR_ENTRIES)
        return end;
    if (i % ENTRIES_PER_SECTOR == 0) {
        if (dp->clust == 0) {
            if (i >= fs->n_rootdir)
                return end; // the fixed root does not grow
            ++dp->sect;
        } else if ((i / ENTRIES_PER_SECTOR) % fs->csize == 0) {
            DWORD next;
            FRESULT r = get_fat(fs, dp->clust, &next);
            if (r != FR_OK)
                return r;
            // At the chain's end, stretching links a new cluster and zeroes it, so its entries
            // read as the directory's end.
            if (next == EOC) {
                if (!stretch)
                    return FR_NO_FILE;
                if ((r = create_chain(fs, dp->clust, &next)) != FR_OK)
                    return r;
                if ((r = zero_cluster(fs, next)) != FR_OK)
                    return r;
            } else if (!valid_clst(fs, next)) {
                return FR_INT_ERR;
            }
            dp->clust = next;
            dp->sect = clst2sect(fs, next);
        } else {
            ++dp->sect;
        }
    }
    dp->index = i;
    return FR_OK;
}

// Loads the entry's sector into fs->win; the pointer stays valid only until the window moves to
// another sector.
FRESULT dir_entry(DirPos* dp, BYTE** ent) {
    const FRESULT r = move_window(dp->fs, dp->sect);
    if (r == FR_OK)
        *ent = dp->fs->win + (dp->index % ENTRIES_PER_SECTOR) * 32;
    return r;
}

// ord tracks a long-name sequence. A first entry (0x40) of order 1..20 starts one; each following
// entry must carry the next lower order and the same checksum, and fill all 13 characters. A
// 20-character name is 0x42 (13 + 7 = 20) then 0x01.
FRESULT dir_read(DirPos* dp, DirItem* it) {
    UINT ord = 0; // order of the long entry expected next; 0: none
    BYTE sum = 0;
    UINT lfn_len = 0;
    for (;;) {
        BYTE* e;
        FRESULT r = dir_entry(dp, &e);
        if (r != FR_OK)
            return r;
        const BYTE c = e[0];
        if (c == 0)
            return FR_NO_FILE;
        const BYTE a = e[DIR_ATTR] & AM_MASK;
        // A deleted entry breaks any sequence in progress.
        if (c == DDEM) {
            ord = 0;
        } else if (a == AM_LFN) {
            if (c & 0x40) {
                const UINT n = c & 0x3F;
                const int k = (n >= 1 && n <= 20) ? get_lfn_part(e, it->lfn, n) : -1;
                if (k > 0) {
                    ord = n;
                    sum = e[LDIR_CHKSUM];
                    lfn_len = (n - 1) * 13 + UINT(k);
                    // The start of the long-name block is kept so dir_remove can delete every
                    // entry of the name.
                    it->blk_pos = *dp;
                } else {
                    ord = 0;
                }
            } else if (ord > 1 && c == ord - 1 && e[LDIR_CHKSUM] == sum &&
                       get_lfn_part(e, it->lfn, c) == 13) {
                ord = c;
            } else {
                ord = 0;
            }
        } else if (a & AM_VOL) {
            ord = 0;
        } else {
            std::memcpy(it->ent, e, 32);
            // A long name counts only if the sequence reached order 1 with a checksum matching
            // this short entry; otherwise the block is the short entry alone.
            it->lfn_len = (ord == 1 && sum == sfn_checksum(e)) ? lfn_len : 0;
            if (it->lfn_len == 0)
                it->blk_pos = *dp;
            return FR_OK;
        }
        if ((r = dir_next(dp, false)) != FR_OK)
            return r;
    }
}

// Leading separators are skipped, and an empty path is the root. Each component is parsed and
// searched in turn. A missing middle component gives FR_NO_PATH; a missing last one gives
// FR_NO_FILE with lk->name and lk->dir ready for dir_register.
FRESULT follow_path(FATFS* fs, const TCHAR* path, Lookup* lk) {
    while (is_sep(*path))
        ++path;
    lk->root = false;
    FRESULT r = dir_start(&lk->dir, fs, 0);
    if (r != FR_OK)
        return r;
    if (*path == 0) {
        lk->root = true;
        return FR_OK;
    }
    for (;;) {
        if ((r = parse_name(&path, &lk->name)) != FR_OK)
            return r;
        while (is_sep(*path))
            ++path;
        const bool last = *path == 0;
        r = dir_find(&lk->dir, &lk->name, &lk->item);
        if (r == FR_NO_FILE)
            return last ? FR_NO_FILE : FR_NO_PATH;
        if (r != FR_OK || last)
            return r;
        // A component that is not a directory cannot hold the rest of the path.
        if (!(lk->item.ent[DIR_ATTR] & AM_DIR))
            return FR_NO_PATH;
        if ((r = dir_start(&lk->dir, fs, entry_cluster(fs, lk->item.ent))) != FR_OK)
            return r;
    }
}

FRESULT dir_register(Lookup* lk) {
    FATFS* fs = lk->dir.fs;
    NameBuf* nb = &lk->name;
    const DWORD sclust = lk->dir.sclust;
    FRESULT r;
    if ((nb->flags & NS_LOSS) && (r = choose_tail(fs, sclust, nb)) != FR_OK)
        return r;
    // One long entry per 13 characters, rounded up: 20 characters give (20 + 12) / 13 = 2, plus
    // the short entry.
    const UINT n_lfn = (nb->flags & NS_LFN) ? (nb->len + 12) / 13 : 0;
    DirPos d;
    if ((r = dir_alloc(fs, sclust, n_lfn + 1, &d)) != FR_OK)
        return r;
    lk->item.blk_pos = d;
    const BYTE sum = sfn_checksum(nb->sfn);
    BYTE* e;
    // Long entries are written from the highest order down; the first carries the last-part flag,
    // as dir_read expects.
    for (UINT ord = n_lfn; ord >= 1; --ord) {
        if ((r = dir_entry(&d, &e)) != FR_OK)
            return r;
        put_lfn_part(e, nb->lfn, nb->len, ord, ord == n_lfn, sum);
        // wflag marks the window's sector as modified.
        fs->wflag = 1;
        if ((r = dir_next(&d, false)) != FR_OK)
            return r;
    }
    if ((r = dir_entry(&d, &e)) != FR_OK)
        return r;
    // The short entry is zeroed except its name; lk->dir is left on it for the caller to fill in.
    std::memset(e, 0, 32);
    std::memcpy(e, nb->sfn, 11);
    fs->wflag = 1;
    lk->dir = d;
    return FR_OK;
}

// Marks every entry from the block start through the short entry at lk->dir.index as deleted, so
// lk->dir must still sit on that short entry.
FRESULT dir_remove(Lookup* lk) {
    DirPos d = lk->item.blk_pos;
    for (;;) {
        BYTE* e;
        FRESULT r = dir_entry(&d, &e);
        if (r != FR_OK)
            return r;
        e[0] = DDEM;
        d.fs->wflag = 1;
        if (d.index >= lk->dir.index)
            return FR_OK;
        if ((r = dir_next(&d, false)) != FR_OK)
            return r;
    }
}

FRESULT dir_is_empty(FATFS* fs, DWORD sclust, bool* empty) {
    DirPos d;
    DirItem it;
    FRESULT r = dir_start(&d, fs, sclust);
    while (r == FR_OK) {
        if ((r = dir_read(&d, &it)) != FR_OK)
            break;
        // Entries whose short name starts with '.' are passed over; any other entry means the
        // directory is not empty.
        if (it.ent[0] != '.') {
            *empty = false;
            return FR_OK;
        }
        r = dir_next(&d, false);
    }
    if (r != FR_NO_FILE)
        return r;
    *empty = true;
    return FR_OK;
}

// The date is the high 16 bits of time. The access field takes just that date half. Byte 13 is
// cleared when the entry is created.
void stamp_entry(BYTE* ent, DWORD time, bool created) {
    if (created) {
        ent[13] = 0;
        st32(ent + DIR_CRT_TIME, time);
    }
    st32(ent + DIR_MOD_TIME, time);
    st16(ent + DIR_LST_ACC, WORD(time >> 16));
}

} // namespace ffi
