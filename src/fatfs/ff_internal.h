// Shared pieces of the FAT engine's implementation files; not part of the interface.
#pragma once
#include "fatfs/ff.h"

namespace ffi {

inline constexpr UINT SS = 512;                 // sector size
inline constexpr LBA_t NO_SECTOR = 0xFFFFFFFF;  // "nothing loaded"
inline constexpr DWORD EOC = 0x0FFFFFFF;        // end of chain, as get_fat reports it for every FAT type
inline constexpr DWORD BAD = 0x0FFFFFF7;        // bad-cluster mark, likewise
inline constexpr DWORD UNKNOWN = 0xFFFFFFFF;    // free count not known
inline constexpr DWORD MAX_DIR_ENTRIES = 65536; // a directory never grows beyond 2 MiB
inline constexpr UINT MAX_LFN = 255;            // UTF-16 units of a long name
inline constexpr DWORD MIN_FAT16 = 4085;        // clusters: below is FAT12
inline constexpr DWORD MIN_FAT32 = 65525;       // clusters: below is FAT16
inline constexpr DWORD MAX_FAT32 = 0x0FFFFFF5;

// Directory entry layout.
inline constexpr UINT DIR_NAME = 0, DIR_ATTR = 11, DIR_NTRES = 12, DIR_CRT_TIME = 14, DIR_LST_ACC = 18,
                      DIR_CLUS_HI = 20, DIR_MOD_TIME = 22, DIR_CLUS_LO = 26, DIR_SIZE = 28;
inline constexpr UINT LDIR_ORD = 0, LDIR_CHKSUM = 13;
inline constexpr BYTE AM_VOL = 0x08, AM_LFN = 0x0F, AM_MASK = 0x3F;
inline constexpr BYTE DDEM = 0xE5;                               // deleted entry
inline constexpr BYTE NT_LOWER_BASE = 0x08, NT_LOWER_EXT = 0x10; // case flags of short names

inline WORD ld16(const BYTE* p) {
    return WORD(p[0] | p[1] << 8);
}
inline DWORD ld32(const BYTE* p) {
    return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24;
}
inline void st16(BYTE* p, WORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
}
inline void st32(BYTE* p, DWORD v) {
    p[0] = BYTE(v);
    p[1] = BYTE(v >> 8);
    p[2] = BYTE(v >> 16);
    p[3] = BYTE(v >> 24);
}

// ---- volume.cpp: sectors, window, mounting
// Reads/writes sectors of the mounted volume; anything outside it is refused with FR_DISK_ERR.
FRESULT read_sectors(FATFS* fs, BYTE* buf, LBA_t sect, UINT count);
FRESULT write_sectors(FATFS* fs, const BYTE* buf, LBA_t sect, UINT count);
// The one-sector window fs->win (directory sectors, FSInfo).
FRESULT move_window(FATFS* fs, LBA_t sect);
FRESULT sync_window(FATFS* fs);
// Writes everything cached (window, FAT copies, FSInfo) and asks the device to sync.
FRESULT sync_fs(FATFS* fs);
// Takes the drive prefix off *path; FR_INVALID_DRIVE for any drive but 0.
FRESULT parse_drive(const TCHAR** path);
// Resolves the drive prefix of *path and returns its volume, mounting it if needed. write: the
// caller changes the volume. exFAT volumes give FR_WRITE_PROTECTED.
FRESULT get_volume(const TCHAR** path, FATFS** fs, bool write);
// Forgets the registered volume's mount (before a format).
void invalidate_volume();
// Checks that an open file or directory still belongs to a mounted volume.
bool object_valid(const FATFS* fs, WORD id);

// ---- fat_table.cpp: FAT entries and cluster chains
inline bool valid_clst(const FATFS* fs, DWORD c) {
    return c >= 2 && c < fs->n_fatent;
}
inline LBA_t clst2sect(const FATFS* fs, DWORD c) {
    return fs->database + (c - 2) * fs->csize;
}
void fat_cache_reset(FATFS* fs);
FRESULT fat_flush(FATFS* fs);
// *val: 0 free, a cluster number, EOC, BAD, or another (invalid) raw value.
FRESULT get_fat(FATFS* fs, DWORD clst, DWORD* val);
FRESULT put_fat(FATFS* fs, DWORD clst, DWORD val);
// Follows a chain one step: *next is EOC or a valid cluster; anything else is FR_INT_ERR.
FRESULT next_cluster(FATFS* fs, DWORD clst, DWORD* next);
// Allocates a cluster and links it after prev (0: a new chain). FR_DENIED when the volume is full.
FRESULT create_chain(FATFS* fs, DWORD prev, DWORD* out);
// Counts the clusters that follow clst contiguously in its chain (clst + 1, clst + 2, ...), up to
// want; grow: when the chain ends, allocates free clusters right after it.
FRESULT contiguous_run(FATFS* fs, DWORD clst, DWORD want, bool grow, DWORD* got);
// Frees the chain starting at clst.
FRESULT remove_chain(FATFS* fs, DWORD clst);
// Counts free clusters into fs->free_clst.
FRESULT count_free(FATFS* fs);
// Writes zeros over a cluster.
FRESULT zero_cluster(FATFS* fs, DWORD clst);

// ---- names.cpp: long and short names
inline constexpr BYTE NS_LOSS = 0x01; // short name is not the long name (needs a numeric tail)
inline constexpr BYTE NS_LFN = 0x02;  // long entries needed

struct NameBuf {
    WORD lfn[MAX_LFN + 1]; // UTF-16
    UINT len;
    BYTE sfn[11]; // short name (basis name when NS_LOSS)
    BYTE flags;
};

// Parses one path component at *path (up to "\", "/" or the end) and advances *path past it.
FRESULT parse_name(const TCHAR** path, NameBuf* nb);
BYTE sfn_checksum(const BYTE* sfn);
bool lfn_equal(const WORD* a, UINT alen, const WORD* b, UINT blen);
// The numeric tail n applied to the basis name.
void apply_tail(BYTE* out, const BYTE* basis, DWORD n);
// If sfn is basis with some tail n, returns n; else 0.
DWORD tail_of(const BYTE* sfn, const BYTE* basis);
// "NAME.EXT" of a short entry, with the case flags applied when lower is set.
void sfn_to_text(const BYTE* ent, TCHAR* out, bool lower);
// UTF-16 to wide text (UTF-32 on this platform), at most cap-1 characters plus the terminator.
void lfn_to_text(const WORD* lfn, UINT len, TCHAR* out, UINT cap);
// Long-entry packing.
void put_lfn_part(BYTE* ent, const WORD* lfn, UINT len, UINT ord, bool last, BYTE sum);
// Unpacks the 13 units of a long entry into lfn[(ord-1)*13 ...]; returns the count of units
// before the terminator, or -1 when the entry is malformed.
int get_lfn_part(const BYTE* ent, WORD* lfn, UINT ord);

// ---- dir.cpp: directory walking and entries
struct DirPos {
    FATFS* fs;
    DWORD sclust; // first cluster, 0 for the fixed FAT12/16 root
    DWORD clust;  // current cluster, 0 in the fixed root
    LBA_t sect;
    DWORD index;
};

struct DirItem {
    BYTE ent[32]; // the short entry
    WORD lfn[MAX_LFN + 1];
    UINT lfn_len;   // 0: no valid long name
    DirPos blk_pos; // first entry of the item (its first long entry)
};

struct Lookup {
    DirPos dir; // directory of the last component; after a hit at its short entry
    NameBuf name;
    DirItem item; // the hit
    bool root;    // the path names the root directory
};

inline DWORD entry_cluster(const FATFS* fs, const BYTE* ent) {
    DWORD c = ld16(ent + DIR_CLUS_LO);
    if (fs->fs_type == FS_FAT32)
        c |= DWORD(ld16(ent + DIR_CLUS_HI)) << 16;
    return c;
}
inline void set_entry_cluster(BYTE* ent, DWORD c) {
    st16(ent + DIR_CLUS_LO, WORD(c));
    st16(ent + DIR_CLUS_HI, WORD(c >> 16));
}

FRESULT dir_start(DirPos* dp, FATFS* fs, DWORD sclust);
FRESULT dir_next(DirPos* dp, bool stretch);
// Pointer to the current entry inside fs->win.
FRESULT dir_entry(DirPos* dp, BYTE** ent);
// Reads from the current entry to the next short entry (skipping deleted ones and volume labels).
FRESULT dir_read(DirPos* dp, DirItem* it);
FRESULT follow_path(FATFS* fs, const TCHAR* path, Lookup* lk);
// Adds entries for lk->name in lk->dir; leaves lk->dir at a zeroed short entry (name set) in
// the window, marked for writing, and lk->item.blk_pos at the first new entry.
FRESULT dir_register(Lookup* lk);
// Marks the hit's entries deleted.
FRESULT dir_remove(Lookup* lk);
// Whether a directory holds nothing but "." and "..".
FRESULT dir_is_empty(FATFS* fs, DWORD sclust, bool* empty);
// Sets the short entry's creation and change times.
void stamp_entry(BYTE* ent, DWORD time, bool created);

} // namespace ffi
