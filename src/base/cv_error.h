// CvBase::CCvError: the program's one error type, and the ways failures become one.
//
// An error is an ordered dictionary of texts ("Code", "File", "Line", "Function",
// "Description", "MiniDumpFile", and the derived "DebugInfo" and "Dump"). The description is
// looked up once, when the error is made. Raise with RaiseError (or CV_RAISE), catch by
// reference.
#pragma once
#include "platform/seh.h"
#include "platform/win32.h"

#include <map>
#include <string>

namespace CvBase {

class ICvErrorW {
public:
    virtual DWORD GetCode() = 0;
    virtual const wchar_t* GetDescription() = 0;
    virtual const wchar_t* GetDebugInfo() = 0;
    virtual const wchar_t* GetDump() = 0;
    virtual const wchar_t* GetReport() = 0;

protected:
    ~ICvErrorW() = default;
};

class CCvError : public ICvErrorW {
public:
    CCvError(DWORD code, const wchar_t* file, int line, const wchar_t* function);
    CCvError(DWORD code, const wchar_t* file, int line, const wchar_t* function, const wchar_t* insert1,
             const wchar_t* insert2);
    CCvError(DWORD code, const wchar_t* file, int line, const wchar_t* function, const wchar_t* insert1,
             const wchar_t* insert2, const wchar_t* insert3, const wchar_t* insert4);
    // From a structured exception (processor fault); writes a crash dump.
    CCvError(unsigned int exception_code, EXCEPTION_POINTERS* pointers);
    CCvError(const CCvError&) = default;
    CCvError& operator=(const CCvError&) = default;
    virtual ~CCvError() = default;

    DWORD GetCode() override;
    const wchar_t* GetDescription() override;
    const wchar_t* GetDebugInfo() override;
    const wchar_t* GetDump() override;
    const wchar_t* GetReport() override;

protected:
    // Entry access for derived errors (CImapiError replaces "Description").
    std::wstring& Entry(const std::wstring& key) { return entries_[key]; }

private:
    std::map<std::wstring, std::wstring> entries_;
};

[[noreturn]] void RaiseError(DWORD code, const wchar_t* file, int line, const wchar_t* function);
[[noreturn]] void RaiseError(DWORD code, const wchar_t* file, int line, const wchar_t* function,
                             const wchar_t* insert1, const wchar_t* insert2);
[[noreturn]] void RaiseError(DWORD code, const wchar_t* file, int line, const wchar_t* function,
                             const wchar_t* insert1, const wchar_t* insert2, const wchar_t* insert3,
                             const wchar_t* insert4);

// "0x%08X (%u)".
std::wstring FormatErrorCode(DWORD code);
// The description of a code: message module chosen by the code, inserts (null: ignore inserts),
// residue of unused placeholders removed; FormatErrorCode when there is no text.
std::wstring FormatErrorMessage(DWORD code, const wchar_t* const* inserts = nullptr, unsigned count = 0);

// The message module whose table holds the text of `code` ("CvError.dll", "ActiveDS.dll",
// "NtDll.dll", "wbem\wmiutils.dll"); null for the system message table.
const wchar_t* SelectMessageModule(DWORD code);
// Removes what unfilled placeholders leave in a message text: every "%" together with a space
// right before it and the run of "%" and digits that starts at it ("text %1." -> "text.").
void RemovePlaceholderResidue(std::wstring& text);
// The language of descriptions: the LCID of the product locale, 1049 when there is none.
// Computed on first use and kept for the life of the process.
LCID MessageLanguage();

} // namespace CvBase

#define CV_WIDEN_(x) L##x
#define CV_WIDEN(x) CV_WIDEN_(x)
// The raising source file as the compiler names it (relative to the repository root).
#define CV_WFILE CV_WIDEN(__FILE__)
// Raise `code` here, under the qualified function name `function` (a wide literal).
#define CV_RAISE(code, function) ::CvBase::RaiseError((code), CV_WFILE, __LINE__, (function))
