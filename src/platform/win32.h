// Windows-shaped scalar types and the result codes the program raises or compares against.
// Codes keep their Windows values: they appear in error dumps, traces and exit messages.
#pragma once
#include <cstdint>

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using BOOL = int;
using HRESULT = std::int32_t;
using LCID = DWORD;
using LANGID = WORD;

// Win32 error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
// Each value is the Win32 code itself, below 0x80000000, so FAILED is false for all of them until
// HRESULT_FROM_WIN32 maps one.
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_WRONG_DISK = 34;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;
inline constexpr DWORD ERROR_UNRECOGNIZED_MEDIA = 1785;
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_INVALID_OPERATION = 4317;
// Returned for an errno that has no closer Win32 counterpart.
inline constexpr DWORD ERROR_GEN_FAILURE = 31;

// HRESULTs. Kept as unsigned 32-bit values: that is how they are compared, formatted and raised.
inline constexpr DWORD S_OK = 0;
// S_FALSE is a success with its own value; Drive::Unlock returns it when the caller does not hold
// the drive.
inline constexpr DWORD S_FALSE = 1;
inline constexpr DWORD E_UNEXPECTED = 0x8000FFFFu;
inline constexpr DWORD E_NOTIMPL = 0x80004001u;
inline constexpr DWORD E_POINTER = 0x80004003u;
inline constexpr DWORD E_FAIL = 0x80004005u;
// E_OUTOFMEMORY and E_INVALIDARG are HRESULT_FROM_WIN32 of ERROR_OUTOFMEMORY (14 = 0xE) and
// ERROR_INVALID_PARAMETER (87 = 0x57): facility 7 over the low 16 bits.
inline constexpr DWORD E_OUTOFMEMORY = 0x8007000Eu;
inline constexpr DWORD E_INVALIDARG = 0x80070057u;
// RPC_E_CHANGED_MODE carries facility 1, so HRESULT_FROM_WIN32 never produces it.
inline constexpr DWORD RPC_E_CHANGED_MODE = 0x80010106u;

// Zero and any value with the top bit set pass through unchanged, so an HRESULT given here comes
// back as it was. Otherwise the low 16 bits go under severity and facility 7: ERROR_ACCESS_DENIED
// (5) becomes 0x80070005.
constexpr DWORD HRESULT_FROM_WIN32(DWORD code) {
    return (code == 0 || (code & 0x80000000u)) ? code : ((code & 0xFFFFu) | 0x80070000u);
}
// Only the severity bit decides: S_FALSE succeeds, and so does a raw Win32 code such as 5, which
// must go through HRESULT_FROM_WIN32 before it is tested.
constexpr bool SUCCEEDED(DWORD hr) { return (hr & 0x80000000u) == 0; }
constexpr bool FAILED(DWORD hr) { return (hr & 0x80000000u) != 0; }
