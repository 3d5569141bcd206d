// Block-device interface of the FAT engine.
//
// The engine reaches its storage only through these functions; it never defines them.
// Whoever links the engine supplies one definition of each (the rescue library binds them to
// memory spans, the engine's tests to a plain buffer). Sectors are always 512 bytes.
#pragma once
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LBA_t = std::uint32_t; // sector numbers and sector counts are 32-bit

// Status bits of disk_initialize / disk_status; 0 means ready and writable.
using DSTATUS = BYTE;
inline constexpr DSTATUS STA_NOINIT = 0x01;  // not initialised
inline constexpr DSTATUS STA_NODISK = 0x02;  // no medium
inline constexpr DSTATUS STA_PROTECT = 0x04; // write protected

// Results of the transfer and control functions.
enum DRESULT {
    RES_OK = 0,     // done
    RES_ERROR = 1,  // device failure
    RES_WRPRT = 2,  // write protected
    RES_NOTRDY = 3, // not ready
    RES_PARERR = 4  // bad parameter (unknown drive, transfer outside the device)
};

// Control codes of disk_ioctl.
inline constexpr BYTE CTRL_SYNC = 0;        // flush whatever the device buffers; buff unused
inline constexpr BYTE GET_SECTOR_COUNT = 1; // buff: LBA_t* receiving the number of sectors
inline constexpr BYTE GET_SECTOR_SIZE = 2;  // buff: WORD*; devices may leave it unchanged (512 is assumed)
inline constexpr BYTE GET_BLOCK_SIZE = 3;   // buff: DWORD* erase block in sectors; may be left unchanged

DSTATUS disk_initialize(BYTE pdrv);
DSTATUS disk_status(BYTE pdrv);
// Transfers count sectors starting at sector; the engine never passes count 0.
DRESULT disk_read(BYTE pdrv, BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_write(BYTE pdrv, const BYTE* buff, LBA_t sector, UINT count);
DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff);
// Packed local time for directory entries: bits 31-25 year-1980, 24-21 month, 20-16 day,
// 15-11 hour, 10-5 minute, 4-0 seconds/2.
DWORD get_fattime();
