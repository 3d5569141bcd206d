// The FAT engine: FAT12/16/32 volumes with long file names on the block devices of diskio.h.
//
// One logical drive, number 0. Paths are wide strings: an optional drive prefix "0:", then
// names separated by "\" (or "/") taken from the volume root, e.g. L"0:\\efi\\boot\\x.efi" or
// L"0:efi\\boot". Sector size is 512 bytes. The engine is not re-entrant: one thread at a time.
//
// exFAT volumes are recognised when mounting (fs_type FS_EXFAT) but not read or written:
// every file or directory operation on them returns FR_WRITE_PROTECTED.
//
// Short names are made of ASCII characters only; a name with other characters keeps them in
// its long entries and gets a short name with "_" and a numeric tail. There is no sharing
// control between open files: do not open a file twice for writing or remove an open file.
//
// A damaged volume (chains that loop or leave the volume, impossible boot sector values) gives
// FR_NO_FILESYSTEM at mount or FR_INT_ERR later; no transfer ever leaves the device's sector
// count and every walk along a chain or directory is bounded.
//
// All records (FATFS, FIL, DIR, FILINFO) are plain data; callers may zero-fill them.
// Only disk_initialize is expected to throw (a device layer reporting a missing device); the
// exception leaves the engine call and the volume stays unmounted.
#pragma once
#include "fatfs/diskio.h"

#include <cstdint>

using TCHAR = wchar_t;
using FSIZE_t = std::uint32_t;

enum FRESULT {
    FR_OK = 0,
    FR_DISK_ERR = 1,             // a disk function failed, or the volume refers outside the device
    FR_INT_ERR = 2,              // inconsistent volume (damaged FAT, looping chain) or engine fault
    FR_NOT_READY = 3,            // disk_initialize reported the drive not ready
    FR_NO_FILE = 4,              // file not found
    FR_NO_PATH = 5,              // a directory of the path not found
    FR_INVALID_NAME = 6,         // path or name malformed
    FR_DENIED = 7,               // access denied, directory full or volume full
    FR_EXIST = 8,                // name exists already
    FR_INVALID_OBJECT = 9,       // file/directory record not open or its volume gone
    FR_WRITE_PROTECTED = 10,     // drive write protected, or a write to an exFAT volume
    FR_INVALID_DRIVE = 11,       // drive number other than 0
    FR_NOT_ENABLED = 12,         // no volume registered on the drive
    FR_NO_FILESYSTEM = 13,       // no FAT volume found
    FR_MKFS_ABORTED = 14,        // format impossible with the given parameters and size
    FR_TIMEOUT = 15,             // unused
    FR_LOCKED = 16,              // object in use by another open file
    FR_NOT_ENOUGH_CORE = 17,     // work buffer too small
    FR_TOO_MANY_OPEN_FILES = 18, // unused
    FR_INVALID_PARAMETER = 19    // bad argument
};

// fs_type values.
inline constexpr BYTE FS_FAT12 = 1;
inline constexpr BYTE FS_FAT16 = 2;
inline constexpr BYTE FS_FAT32 = 3;
inline constexpr BYTE FS_EXFAT = 4;

// Open modes (f_open).
inline constexpr BYTE FA_READ = 0x01;
inline constexpr BYTE FA_WRITE = 0x02;
inline constexpr BYTE FA_OPEN_EXISTING = 0x00;
inline constexpr BYTE FA_CREATE_NEW = 0x04;    // fails with FR_EXIST if the file exists
inline constexpr BYTE FA_CREATE_ALWAYS = 0x08; // an existing file is truncated, its clusters freed
inline constexpr BYTE FA_OPEN_ALWAYS = 0x10;   // open, creating the file if missing

// File attributes.
inline constexpr BYTE AM_RDO = 0x01;
inline constexpr BYTE AM_HID = 0x02;
inline constexpr BYTE AM_SYS = 0x04;
inline constexpr BYTE AM_DIR = 0x10;
inline constexpr BYTE AM_ARC = 0x20;

// Format types (MKFS_PARM::fmt): FM_FAT/FM_FAT32 (or both, FM_ANY) may be combined with FM_SFD.
inline constexpr BYTE FM_FAT = 0x01; // FAT12 or FAT16, chosen by cluster count
inline constexpr BYTE FM_FAT32 = 0x02;
inline constexpr BYTE FM_EXFAT = 0x04; // not supported: formatting exFAT alone fails with FR_MKFS_ABORTED
inline constexpr BYTE FM_ANY = 0x07;
inline constexpr BYTE FM_SFD = 0x08; // volume from sector 0, no partition table

struct MKFS_PARM {
    BYTE fmt;      // FM_* combination; 0 means FM_ANY
    BYTE n_fat;    // number of FAT copies, 1 or 2; 0 means 1
    UINT align;    // data area alignment in sectors (power of 2); 0 means the device's block size or 1
    UINT n_root;   // root directory entries on FAT12/16; 0 means 512
    DWORD au_size; // cluster size in bytes (power of 2, 512..32768 for FAT, ..65536 for FAT12/16);
                   // 0 means chosen by volume size
};

// FAT sectors kept in memory; written back (every FAT copy) by f_sync, f_close and the
// directory operations.
inline constexpr unsigned FF_FAT_CACHE = 16;

// One volume. fs_type is non-zero exactly while the volume is mounted; the other fields are
// the engine's own.
struct FATFS {
    BYTE fs_type;       // 0, or FS_FAT12 .. FS_EXFAT
    BYTE pdrv;          // physical drive passed to the disk functions
    BYTE n_fats;        // FAT copies
    BYTE fsi_dirty;     // FSInfo needs writing (FAT32)
    BYTE wprot;         // device reported write protection
    WORD id;            // mount generation; open files remember it
    WORD n_rootdir;     // root entries (FAT12/16)
    DWORD csize;        // sectors per cluster
    DWORD n_fatent;     // number of clusters + 2
    DWORD fsize;        // sectors per FAT
    DWORD free_clst;    // free clusters, 0xFFFFFFFF if unknown
    DWORD last_clst;    // last allocated cluster (next-free search starts after it)
    LBA_t volbase;      // first sector of the volume
    LBA_t fsi_sect;     // FSInfo sector (FAT32), 0 if none
    LBA_t fatbase;      // first FAT sector
    LBA_t dirbase;      // root directory sector (FAT12/16) or cluster (FAT32)
    LBA_t database;     // first sector of cluster 2
    LBA_t volsize;      // sectors of the volume
    LBA_t disk_sectors; // sectors of the device
    // Directory sector window.
    LBA_t winsect;
    BYTE wflag;
    BYTE win[512];
    // FAT sector cache.
    LBA_t fc_sect[FF_FAT_CACHE];
    BYTE fc_dirty[FF_FAT_CACHE];
    DWORD fc_tick[FF_FAT_CACHE];
    DWORD fc_clock;
    UINT fc_last; // slot of the latest hit
    BYTE fc_buf[FF_FAT_CACHE][512];
};

// An open file.
struct FIL {
    FATFS* fs;       // volume, nullptr when closed
    WORD id;         // volume mount generation at open time
    BYTE flag;       // access mode and state bits
    BYTE err;        // sticky error of a failed transfer
    DWORD sclust;    // first cluster, 0 for an empty file
    FSIZE_t objsize; // file size
    FSIZE_t fptr;    // read/write position
    DWORD clust;     // cluster holding fptr (0 before the first access)
    LBA_t sect;      // sector held in buf, 0xFFFFFFFF if none
    LBA_t dir_sect;  // sector of the short directory entry
    UINT dir_ofs;    // byte offset of that entry in its sector
    BYTE buf[512];   // partial sector data
};

// An open directory listing.
struct DIR {
    FATFS* fs;
    WORD id;
    DWORD sclust; // first cluster, 0 for the FAT12/16 root
    DWORD clust;  // current cluster
    LBA_t sect;   // current sector, 0 at the end
    DWORD index;  // entry index in the directory
};

struct FILINFO {
    FSIZE_t fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR altname[13]; // short name
    TCHAR fname[256];  // long name if present, else the short name; empty at the end of a listing
};

// Registers fs as drive path's volume (fs == nullptr unregisters the current one and clears
// its fs_type; open files become invalid and nothing more is written: close files first).
// opt 1 mounts at once and reports the result; opt 0 mounts on first use. Only drive 0 exists:
// another number gives FR_INVALID_DRIVE and leaves the registered volume alone.
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
// Opens or creates a file; FR_NO_FILE / FR_NO_PATH when the file / a directory of the path is
// missing, FR_EXIST for FA_CREATE_NEW on an existing name, FR_DENIED for writing a directory or
// read-only file or when the directory cannot take another entry.
// Reads/writes up to btr/btw bytes at the file position; *br/*bw tell how many moved. A write
// that finds the volume full returns FR_DENIED with the bytes that did fit in *bw (never FR_OK
// with fewer bytes); so does a write that would pass the 4 GiB file size limit (nothing written).
// A disk or consistency error sticks to the file: later calls on it return the same result.
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
// Writes buffered data, the directory entry and the FAT cache to the device.
FRESULT f_sync(FIL* fp);
FRESULT f_close(FIL* fp);

// FR_EXIST when the name exists (file or directory).
FRESULT f_mkdir(const TCHAR* path);
// Removes a file or an empty directory.
FRESULT f_unlink(const TCHAR* path);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);

FRESULT f_opendir(DIR* dp, const TCHAR* path);
// Next entry ("." and ".." skipped); fno->fname is empty at the end.
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_closedir(DIR* dp);

// Free clusters of the drive's volume; *fatfs receives the volume.
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);

// Formats the drive (it need not be mounted; a volume registered on it is unmounted first).
// opt == nullptr means all defaults. work/len: scratch buffer (at least 512 bytes; nullptr uses
// an internal one). Without FM_SFD the device gets an MBR with one partition (type 0x01, 0x04,
// 0x06 or 0x0C) from the first alignment boundary at or after sector 63 to the end. Returns
// FR_MKFS_ABORTED, writing nothing, when the size does not fit the type and cluster size asked for.
FRESULT f_mkfs(const TCHAR* path, const MKFS_PARM* opt, void* work, UINT len);
