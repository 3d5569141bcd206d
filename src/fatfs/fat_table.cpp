// The FAT: a small write-back cache of its sectors, entry access for the three entry widths,
// and cluster chains (allocation with a next-free hint, freeing, contiguous growth).
#include "fatfs/ff_internal.h"

#include <cstring>

namespace ffi {

namespace {

// Writes a cached FAT sector to every FAT copy.
FRESULT write_back(FATFS* fs, UINT slot) {
    // Copy i starts i * fsize sectors after the first, so each copy gets the sector at the same
    // offset. The dirty mark is cleared only after every copy is written, so a failure keeps the
    // slot dirty.
    for (UINT i = 0; i < fs->n_fats; ++i) {
        const FRESULT r = write_sectors(fs, fs->fc_buf[slot], fs->fc_sect[slot] + i * fs->fsize, 1);
        if (r != FR_OK)
            return r;
    }
    fs->fc_dirty[slot] = 0;
    return FR_OK;
}

// The cached copy of FAT sector sect (absolute), loading it if needed.
FRESULT fat_sector(FATFS* fs, LBA_t sect, bool modify, BYTE** out) {
    // The slot of the latest hit is tried first, since consecutive entries usually share a sector.
    UINT slot = fs->fc_last;
    if (fs->fc_sect[slot] != sect) {
        UINT victim = 0;
        bool hit = false;
        // One pass looks for the sector and also tracks the slot with the smallest tick, the least
        // recently used; after a reset all ticks are 0, so the lowest index is taken.
        for (UINT i = 0; i < FF_FAT_CACHE; ++i) {
            if (fs->fc_sect[i] == sect) {
                slot = i;
                hit = true;
                break;
            }
            if (fs->fc_tick[i] < fs->fc_tick[victim])
                victim = i;
        }
        if (!hit) {
            slot = victim;
            // A dirty victim goes to every FAT copy before its buffer is reused; if that fails,
            // nothing is evicted.
            if (fs->fc_dirty[slot]) {
                const FRESULT r = write_back(fs, slot);
                if (r != FR_OK)
                    return r;
            }
            // The slot is marked empty before the read so a failed read cannot leave partial data
            // under the old sector number.
            fs->fc_sect[slot] = NO_SECTOR;
            const FRESULT r = read_sectors(fs, fs->fc_buf[slot], sect, 1);
            if (r != FR_OK)
                return r;
            fs->fc_sect[slot] = sect;
        }
        fs->fc_last = slot;
    }
    // Each access bumps the clock so this slot becomes the newest. modify only sets the dirty
    // mark; callers write through the returned pointer, which stays valid until a later call
    // evicts the slot.
    fs->fc_tick[slot] = ++fs->fc_clock;
    if (modify)
        fs->fc_dirty[slot] = 1;
    *out = fs->fc_buf[slot];
    return FR_OK;
}

// Byte bo of the first FAT.
FRESULT fat_byte(FATFS* fs, DWORD bo, bool modify, BYTE** out) {
    BYTE* s;
    // Example: bo 1000 gives sector fatbase + 1, offset 488.
    const FRESULT r = fat_sector(fs, fs->fatbase + bo / SS, modify, &s);
    if (r == FR_OK)
        *out = s + bo % SS;
    return r;
}

FRESULT allocated(FATFS* fs, DWORD c) {
    // Stores c as the starting hint for create_chain's search and, when the free count is known,
    // lowers it by one; fsi_dirty asks for both to be saved.
    fs->last_clst = c;
    if (fs->free_clst != UNKNOWN && fs->free_clst > 0)
        --fs->free_clst;
    fs->fsi_dirty = 1;
    return FR_OK;
}

} // namespace

void fat_cache_reset(FATFS* fs) {
    for (UINT i = 0; i < FF_FAT_CACHE; ++i) {
        // Dirty marks are dropped without writing, so fat_flush must run first when cached changes
        // matter.
        fs->fc_sect[i] = NO_SECTOR;
        fs->fc_dirty[i] = 0;
        fs->fc_tick[i] = 0;
    }
    fs->fc_clock = 0;
    fs->fc_last = 0;
}

FRESULT fat_flush(FATFS* fs) {
    // Stops at the first failure; slots not yet reached stay dirty.
    for (UINT i = 0; i < FF_FAT_CACHE; ++i) {
        if (fs->fc_dirty[i]) {
            const FRESULT r = write_back(fs, i);
            if (r != FR_OK)
                return r;
        }
    }
    return FR_OK;
}

FRESULT get_fat(FATFS* fs, DWORD clst, DWORD* val) {
    // Entries 0 and 1 and numbers past the last cluster are refused.
    if (!valid_clst(fs, clst))
        return FR_INT_ERR;
    BYTE* p;
    FRESULT r;
    DWORD v;
    switch (fs->fs_type) {
    case FS_FAT12: {
        // FAT12 entries take 1.5 bytes: cluster 3 starts at byte 4 and, being odd, uses the high
        // nibble of byte 4 and all of byte 5. The two bytes can lie in different sectors (511 and
        // 512), hence two lookups, each value read before the next lookup.
        const DWORD bo = clst + clst / 2;
        if ((r = fat_byte(fs, bo, false, &p)) != FR_OK)
            return r;
        v = *p;
        if ((r = fat_byte(fs, bo + 1, false, &p)) != FR_OK)
            return r;
        v |= DWORD(*p) << 8;
        // Bytes 0x34, 0x12 give v 0x1234: an odd cluster takes 0x123, an even one 0x234. Raw
        // 0xFF8..0xFFF become EOC and 0xFF7 becomes BAD, so callers see the same marks on every
        // FAT type.
        v = (clst & 1) ? v >> 4 : v & 0xFFF;
        *val = v >= 0xFF8 ? EOC : v == 0xFF7 ? BAD : v;
        return FR_OK;
    }
    case FS_FAT16:
        if ((r = fat_byte(fs, clst * 2, false, &p)) != FR_OK)
            return r;
        v = ld16(p);
        *val = v >= 0xFFF8 ? EOC : v == 0xFFF7 ? BAD : v;
        return FR_OK;
    case FS_FAT32:
        if ((r = fat_byte(fs, clst * 4, false, &p)) != FR_OK)
            return r;
        // The raw FAT32 bad mark already equals BAD, so only the end marks 0x0FFFFFF8..0x0FFFFFFE
        // need mapping to EOC.
        v = ld32(p) & 0x0FFFFFFF;
        *val = v >= 0x0FFFFFF8 ? EOC : v;
        return FR_OK;
    default:
        return FR_INT_ERR;
    }
}

FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val) {
    if (!valid_clst(fs, clst))
        return FR_INT_ERR;
    BYTE* p;
    FRESULT r;
    switch (fs->fs_type) {
    case FS_FAT12: {
        const DWORD bo = clst + clst / 2;
        // Masking to 12 bits turns EOC into 0xFFF, an end mark on FAT12; WORD(val) likewise stores
        // EOC as 0xFFFF on FAT16.
        val &= 0xFFF;
        // For an odd cluster, the first byte's low nibble belongs to the previous entry and is
        // kept. For an even cluster, the second byte's high nibble belongs to the next entry and
        // is kept. Example: 0xABC at an even cluster writes 0xBC, then 0xA into the second byte's
        // low nibble.
        if ((r = fat_byte(fs, bo, true, &p)) != FR_OK)
            return r;
        *p = (clst & 1) ? BYTE((*p & 0x0F) | (val << 4)) : BYTE(val);
        if ((r = fat_byte(fs, bo + 1, true, &p)) != FR_OK)
            return r;
        *p = (clst & 1) ? BYTE(val >> 4) : BYTE((*p & 0xF0) | (val >> 8));
        return FR_OK;
    }
    case FS_FAT16:
        if ((r = fat_byte(fs, clst * 2, true, &p)) != FR_OK)
            return r;
        st16(p, WORD(val));
        return FR_OK;
    case FS_FAT32:
        if ((r = fat_byte(fs, clst * 4, true, &p)) != FR_OK)
            return r;
        st32(p, (ld32(p) & 0xF0000000) | (val & 0x0FFFFFFF)); // the top bits are reserved
        return FR_OK;
    default:
        return FR_INT_ERR;
    }
}

FRESULT next_cluster(FATFS* fs, DWORD clst, DWORD* next) {
    const FRESULT r = get_fat(fs, clst, next);
    if (r != FR_OK)
        return r;
    // Free (0), BAD and out-of-range values all become FR_INT_ERR, so a chain walker never steps
    // onto them.
    if (*next != EOC && !valid_clst(fs, *next))
        return FR_INT_ERR;
    return FR_OK;
}

FRESULT create_chain(FATFS* fs, DWORD prev, DWORD* out) {
    // Only a known count of 0 fails at once; UNKNOWN goes on to the search.
    if (fs->free_clst == 0)
        return FR_DENIED;
    DWORD v;
    FRESULT r;
    DWORD found = 0;
    // The cluster right after prev is tried first so a growing chain stays contiguous.
    if (prev != 0 && valid_clst(fs, prev + 1)) {
        if ((r = get_fat(fs, prev + 1, &v)) != FR_OK)
            return r;
        if (v == 0)
            found = prev + 1;
    }
    if (found == 0) {
        // Search from the hint onwards, wrapping once around the FAT.
        DWORD c = valid_clst(fs, fs->last_clst) ? fs->last_clst : 1;
        const DWORD count = fs->n_fatent - 2;
        for (DWORD i = 0; i < count; ++i) {
            if (++c >= fs->n_fatent)
                c = 2;
            if ((r = get_fat(fs, c, &v)) != FR_OK)
                return r;
            if (v == 0) {
                found = c;
                break;
            }
        }
        if (found == 0) {
            // The whole FAT was scanned, so the count is known to be 0 and later calls fail at
            // once.
            fs->free_clst = 0;
            fs->fsi_dirty = 1;
            return FR_DENIED;
        }
    }
    // The new cluster is marked as the chain end before prev is linked to it.
    if ((r = put_fat(fs, found, EOC)) != FR_OK)
        return r;
    if (prev != 0 && (r = put_fat(fs, prev, found)) != FR_OK)
        return r;
    allocated(fs, found);
    *out = found;
    return FR_OK;
}

// Allocates up to want free clusters clst+1, clst+2, ... after clst, the end of its chain,
// linking them in the cached FAT sectors directly; *got tells how many.
FRESULT extend_run(FATFS* fs, DWORD clst, DWORD want, DWORD* got) {
    *got = 0;
    // Clamping to the known free count keeps the later subtraction from wrapping.
    if (fs->free_clst != UNKNOWN && want > fs->free_clst)
        want = fs->free_clst;
    FRESULT r;
    DWORD v;
    if (fs->fs_type == FS_FAT12) { // small volumes: entry by entry
        while (*got < want && valid_clst(fs, clst + 1)) {
            // A used cluster ends the run with FR_OK and the clusters already counted.
            if ((r = get_fat(fs, clst + 1, &v)) != FR_OK || v != 0)
                return r;
            if ((r = put_fat(fs, clst + 1, EOC)) != FR_OK || (r = put_fat(fs, clst, clst + 1)) != FR_OK)
                return r;
            allocated(fs, ++clst);
            ++*got;
        }
        return FR_OK;
    }
    const bool f32 = fs->fs_type == FS_FAT32;
    // Example, FAT32: 128 entries per sector; c = 300 lies in sector fatbase + 2 at k = 44, so one
    // pass takes at most 84 entries.
    const DWORD per_sector = f32 ? SS / 4 : SS / 2;
    while (*got < want) {
        const DWORD c = clst + 1;
        BYTE* s;
        if (!valid_clst(fs, c))
            return FR_OK;
        if ((r = fat_sector(fs, fs->fatbase + c / per_sector, false, &s)) != FR_OK)
            return r;
        const DWORD k = c % per_sector;
        DWORD n = 0;
        // Counts free entries from c within this sector, stopping at want, the volume's end or a
        // used entry.
        while (k + n < per_sector && *got + n < want && valid_clst(fs, c + n) &&
               (f32 ? (ld32(s + 4 * (k + n)) & 0x0FFFFFFF) : ld16(s + 2 * (k + n))) == 0)
            ++n;
        if (n == 0)
            return FR_OK;
        // The old end is linked to c first. The sector is then fetched again and marked dirty,
        // because put_fat may have evicted it and left s stale.
        if ((r = put_fat(fs, clst, c)) != FR_OK ||
            (r = fat_sector(fs, fs->fatbase + c / per_sector, true, &s)) != FR_OK)
            return r;
        for (DWORD i = 0; i < n; ++i) {
            // Each new entry points to the next and the last gets EOC, which WORD truncates to
            // 0xFFFF on FAT16.
            const DWORD link = i + 1 < n ? c + i + 1 : EOC;
            if (f32)
                st32(s + 4 * (k + i), (ld32(s + 4 * (k + i)) & 0xF0000000) | link); // top bits are reserved
            else
                st16(s + 2 * (k + i), WORD(link));
        }
        clst = c + n - 1;
        *got += n;
        fs->last_clst = clst;
        if (fs->free_clst != UNKNOWN)
            fs->free_clst -= n;
        fs->fsi_dirty = 1;
        // A run that reached the sector's end continues into the next sector from the new chain
        // end.
        if (k + n < per_sector)
            return FR_OK; // stopped at a used entry
    }
    return FR_OK;
}

FRESULT contiguous_run(FATFS* fs, DWORD clst, DWORD want, bool grow, DWORD* got) {
    *got = 0;
    // got counts clusters after the starting one. Example: chain 10→11→12→EOC, want 5, grow: the
    // walk reaches 12 with got 2, then asks extend_run for 3.
    while (*got < want) {
        DWORD v;
        FRESULT r = get_fat(fs, clst, &v);
        if (r != FR_OK)
            return r;
        if (v == clst + 1 && valid_clst(fs, v)) {
            ++clst;
            ++*got;
            continue;
        }
        // Any other link, or an end without grow, finishes the count.
        if (v != EOC || !grow)
            return FR_OK;
        DWORD n;
        // n == 0 means no free cluster directly follows the end; the shorter count is returned
        // with FR_OK.
        if ((r = extend_run(fs, clst, want - *got, &n)) != FR_OK || n == 0)
            return r;
        clst += n;
        *got += n;
    }
    return FR_OK;
}

FRESULT remove_chain(FATFS* fs, DWORD clst) {
    // A damaged chain that loops comes back to a cluster freed here and stops; the count bounds
    // everything else.
    for (DWORD n = 0; n < fs->n_fatent; ++n) {
        DWORD next;
        FRESULT r = get_fat(fs, clst, &next);
        if (r != FR_OK)
            return r;
        // A zero link means the chain enters a free cluster; in a looping chain, that is a cluster
        // this call has already freed.
        if (next == 0)
            return FR_INT_ERR;
        if ((r = put_fat(fs, clst, 0)) != FR_OK)
            return r;
        // The cap keeps a damaged chain from pushing the count above the number of clusters.
        if (fs->free_clst != UNKNOWN && fs->free_clst < fs->n_fatent - 2)
            ++fs->free_clst;
        fs->fsi_dirty = 1;
        if (next == EOC)
            return FR_OK;
        if (!valid_clst(fs, next))
            return FR_INT_ERR;
        clst = next;
    }
    // Reached only after n_fatent steps without finding an end.
    return FR_INT_ERR;
}

FRESULT count_free(FATFS* fs) {
    DWORD n = 0;
    if (fs->fs_type == FS_FAT12) {
        // FAT12 entries can straddle sectors, so they are read one at a time.
        for (DWORD c = 2; c < fs->n_fatent; ++c) {
            DWORD v;
            const FRESULT r = get_fat(fs, c, &v);
            if (r != FR_OK)
                return r;
            if (v == 0)
                ++n;
        }
    } else {
        // Whole sectors at a time: this walks the entire FAT.
        const DWORD width = fs->fs_type == FS_FAT16 ? 2 : 4;
        const DWORD per_sector = SS / width;
        const DWORD mask = fs->fs_type == FS_FAT16 ? 0xFFFF : 0x0FFFFFFF;
        for (DWORD first = 0; first < fs->n_fatent; first += per_sector) {
            BYTE* s;
            const FRESULT r = fat_sector(fs, fs->fatbase + first / per_sector, false, &s);
            if (r != FR_OK)
                return r;
            // lo skips entries 0 and 1 in the first sector; hi cuts the last sector at n_fatent.
            // Example: FAT16 with n_fatent 1000 reads sectors at entries 0, 256, 512 and 768, the
            // last covering k = 0..231.
            const DWORD lo = first < 2 ? 2 - first : 0;
            const DWORD hi = fs->n_fatent - first < per_sector ? fs->n_fatent - first : per_sector;
            for (DWORD k = lo; k < hi; ++k)
                if (((width == 2 ? ld16(s + 2 * k) : ld32(s + 4 * k)) & mask) == 0)
                    ++n;
        }
    }
    fs->free_clst = n;
    fs->fsi_dirty = 1;
    return FR_OK;
}

FRESULT zero_cluster(FATFS* fs, DWORD clst) {
    // Eight zeroed sectors let a cluster be written in chunks of up to 8: csize 20 goes as 8, 8
    // and 4.
    static const BYTE zeros[SS * 8] = {};
    const LBA_t first = clst2sect(fs, clst);
    // The window must not keep an older copy of these sectors.
    if (fs->winsect >= first && fs->winsect - first < fs->csize) {
        fs->winsect = NO_SECTOR;
        fs->wflag = 0;
    }
    for (DWORD done = 0; done < fs->csize;) {
        const UINT n = fs->csize - done < 8 ? UINT(fs->csize - done) : 8;
        const FRESULT r = write_sectors(fs, zeros, first + done, n);
        if (r != FR_OK)
            return r;
        done += n;
    }
    return FR_OK;
}

} // namespace ffi
