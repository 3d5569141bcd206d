// CCvError made from a processor fault (structured exception).
#include "base/crash_dump_file.h"
#include "base/cv_error.h"
#include "platform/wformat.h"

#include <cstdint>
#include <iterator>

namespace CvBase {
namespace {

// Code of the access violation message; the two below are texts for its second insert, one for
// reads and one for every other kind of access.
constexpr DWORD kAccessViolationError = 0xE6060005u;
constexpr DWORD kReadAccessText = 0xE6060004u;
constexpr DWORD kOtherAccessText = 0xE6060003u;

struct ExceptionErrorCode {
    DWORD exception;
    DWORD error;
};

// Searched linearly by ErrorCodeOfException; each listed exception has its own message code, and
// exhausted memory maps to E_OUTOFMEMORY.
constexpr ExceptionErrorCode kErrorCodes[] = {
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, 0xE6060006u}, {EXCEPTION_BREAKPOINT, 0xE6060007u},
    {EXCEPTION_DATATYPE_MISALIGNMENT, 0xE6060008u}, {EXCEPTION_FLT_DENORMAL_OPERAND, 0xE6060009u},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, 0xE606000Au},    {EXCEPTION_FLT_INEXACT_RESULT, 0xE606000Bu},
    {EXCEPTION_FLT_INVALID_OPERATION, 0xE606000Cu}, {EXCEPTION_FLT_OVERFLOW, 0xE606000Du},
    {EXCEPTION_FLT_STACK_CHECK, 0xE606000Eu},       {EXCEPTION_FLT_UNDERFLOW, 0xE606000Fu},
    {EXCEPTION_ILLEGAL_INSTRUCTION, 0xE6060010u},   {EXCEPTION_IN_PAGE_ERROR, 0xE6060011u},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, 0xE6060012u},    {EXCEPTION_INT_OVERFLOW, 0xE6060013u},
    {EXCEPTION_INVALID_DISPOSITION, 0xE6060014u},   {EXCEPTION_NONCONTINUABLE_EXCEPTION, 0xE6060015u},
    {EXCEPTION_PRIV_INSTRUCTION, 0xE6060016u},      {EXCEPTION_SINGLE_STEP, 0xE6060017u},
    {EXCEPTION_STACK_OVERFLOW, 0xE6060018u},        {EXCEPTION_INVALID_CRT_PARAMETER, 0xE6060019u},
    {EXCEPTION_NO_MEMORY, E_OUTOFMEMORY},
};

DWORD ErrorCodeOfException(DWORD exception) {
    for (const ExceptionErrorCode& row : kErrorCodes)
        if (row.exception == exception)
            return row.error;
    // Every exception not in the table shares this code.
    return ERROR_EXCEPTION_IN_SERVICE;
}

std::wstring FormatAddress(std::uintptr_t address) {
    return platform::wformat(L"%p", reinterpret_cast<void*>(address));
}

} // namespace

CCvError::CCvError(unsigned int exception_code, EXCEPTION_POINTERS* pointers) {
    // Null pointers or a null record are tolerated; the faulting address then prints as 0.
    const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
    const std::wstring where =
        FormatAddress(record != nullptr ? reinterpret_cast<std::uintptr_t>(record->ExceptionAddress) : 0);

    DWORD code;
    std::wstring inserts[3];
    unsigned count;
    if (exception_code == EXCEPTION_ACCESS_VIOLATION) {
        code = kAccessViolationError;
        const bool has_access = record != nullptr && record->NumberParameters >= 2;
        // ExceptionInformation[0] is 0 for a read. Any other value selects the other text. So does
        // a record with fewer than two parameters, and the data address then prints as 0.
        const bool read = has_access && record->ExceptionInformation[0] == 0;
        inserts[0] = where;
        inserts[1] = FormatErrorMessage(read ? kReadAccessText : kOtherAccessText);
        inserts[2] = FormatAddress(has_access ? record->ExceptionInformation[1] : 0);
        count = 3;
    } else {
        code = ErrorCodeOfException(exception_code);
        inserts[0] = where;
        // Only the faulting address is passed; FormatErrorMessage pads the remaining slots with
        // empty strings.
        count = 1;
    }
    // These pointers stay valid only as long as inserts lives, which covers the call that uses
    // them below.
    const wchar_t* insert_texts[3] = {inserts[0].c_str(), inserts[1].c_str(), inserts[2].c_str()};

    entries_[L"Code"] = platform::wformat(L"0x%08X", code);
    entries_[L"Description"] = FormatErrorMessage(code, insert_texts, count);
    // Written last; the entry receives either the dump's path or the reason there is none.
    entries_[L"MiniDumpFile"] = WriteCrashDump(pointers);
}

} // namespace CvBase
