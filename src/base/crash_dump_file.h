// Crash dumps of the process, written while a processor fault is being turned into an error.
//
// A dump lies in the user's private temporary folder (platform::private_temp_folder) and is
// named after the program: "<module name without extension>-<tick count, low 32 bits, %08X>.dmp".
// Writing one never throws: the result is a text, either the dump's path or the reason why there
// is none.
#pragma once
#include "platform/crash_dump.h"
#include "platform/seh.h"

#include <string>

namespace CvBase {

// What WriteCrashDump returns when the dump file cannot be created.
inline constexpr wchar_t kCantCreateDumpFile[] = L"Can't create file in temp folder!";

// The path for a new dump; empty when there is no private temporary folder or the path would not
// fit the 520-character limit.
std::wstring MakeDumpFileName();

// Creates the dump file (owner-only, never through a symlink) and writes a dump of the process
// into it. Returns the dump's path; kCantCreateDumpFile when the file could not be created (also
// while another thread still writes a dump of the same name); FormatErrorCode of the last error
// when no dump could be written (the file then stays as it is).
std::wstring WriteCrashDump(EXCEPTION_POINTERS* pointers);

// Writes a full-memory dump to the open file, and when that fails a normal one over it. A fault
// inside the writer is caught: the last error then holds its exception code. false with the
// last error set when no dump was written.
bool WriteMiniDump(int file, EXCEPTION_POINTERS* pointers);

// The dump writer behind WriteMiniDump (platform::write_process_dump unless replaced). Null
// stands for a writer that is not available: WriteMiniDump then fails with the last error
// ERROR_MOD_NOT_FOUND. Returns the previous writer; for tests.
using MiniDumpWriter = bool (*)(int file, const EXCEPTION_POINTERS* pointers, platform::DumpKind kind);
MiniDumpWriter SetMiniDumpWriter(MiniDumpWriter writer);

} // namespace CvBase
