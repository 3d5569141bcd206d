// Result codes of the optical recording layer.
//
// Failures of the recorder, the data writer and the eraser are HRESULTs of the image mastering
// facility (0xAA); their texts live in the "imapi2.dll" message catalog. Failures that fit none
// of them come back as E_FAIL after the library's own message has gone to the trace.
#pragma once
#include "platform/win32.h"

namespace disc {

inline constexpr DWORD FACILITY_IMAPI2 = 0xAA;

constexpr bool IsImapiResult(DWORD hr) {
    return ((hr >> 16) & 0xFFu) == FACILITY_IMAPI2;
}

// Requests and recorders.
inline constexpr DWORD E_IMAPI_REQUEST_CANCELLED = 0xC0AA0002u;
inline constexpr DWORD E_IMAPI_RECORDER_REQUIRED = 0xC0AA0003u;

// Media and recorder state.
inline constexpr DWORD E_IMAPI_RECORDER_MEDIA_NO_MEDIA = 0xC0AA0202u;
inline constexpr DWORD E_IMAPI_RECORDER_MEDIA_INCOMPATIBLE = 0xC0AA0203u;
inline constexpr DWORD E_IMAPI_RECORDER_MEDIA_BECOMING_READY = 0xC0AA0205u;
inline constexpr DWORD E_IMAPI_RECORDER_MEDIA_FORMAT_IN_PROGRESS = 0xC0AA0206u;
inline constexpr DWORD E_IMAPI_RECORDER_MEDIA_BUSY = 0xC0AA0207u;
inline constexpr DWORD E_IMAPI_RECORDER_MEDIA_WRITE_PROTECTED = 0xC0AA0209u;
inline constexpr DWORD E_IMAPI_RECORDER_COMMAND_TIMEOUT = 0xC0AA020Du;
inline constexpr DWORD E_IMAPI_RECORDER_LOCKED = 0xC0AA0210u;
inline constexpr DWORD E_IMAPI_RECORDER_CLIENT_NAME_IS_NOT_VALID = 0xC0AA0211u;
inline constexpr DWORD E_IMAPI_RECORDER_INVALID_RESPONSE_FROM_DEVICE = 0xC0AA02FFu;
inline constexpr DWORD E_IMAPI_LOSS_OF_STREAMING = 0xC0AA0300u;

// The data writer.
inline constexpr DWORD E_IMAPI_DF2DATA_WRITE_IN_PROGRESS = 0xC0AA0400u;
inline constexpr DWORD E_IMAPI_DF2DATA_INVALID_MEDIA_STATE = 0xC0AA0402u;
inline constexpr DWORD E_IMAPI_DF2DATA_STREAM_NOT_SUPPORTED = 0xC0AA0403u;
inline constexpr DWORD E_IMAPI_DF2DATA_STREAM_TOO_LARGE_FOR_CURRENT_MEDIA = 0xC0AA0404u;
inline constexpr DWORD E_IMAPI_DF2DATA_MEDIA_NOT_BLANK = 0xC0AA0405u;
inline constexpr DWORD E_IMAPI_DF2DATA_MEDIA_IS_NOT_SUPPORTED = 0xC0AA0406u;
inline constexpr DWORD E_IMAPI_DF2DATA_CLIENT_NAME_IS_NOT_VALID = 0xC0AA0408u;

// The eraser.
inline constexpr DWORD E_IMAPI_ERASE_DRIVE_FAILED_ERASE_COMMAND = 0x80AA0905u;
inline constexpr DWORD E_IMAPI_ERASE_MEDIA_IS_NOT_SUPPORTED = 0xC0AA0909u;
inline constexpr DWORD E_IMAPI_ERASE_CLIENT_NAME_IS_NOT_VALID = 0xC0AA090Bu;

// Not of the facility: an index past the end of a returned list.
inline constexpr DWORD DISP_E_BADINDEX = 0x8002000Bu;

} // namespace disc
