// The process dump behind WriteMiniDump: our own format, written to an open descriptor.
// Layout: a text header (magic line "CORVANE-CRASHDUMP 1", program, pid, tid, time, signal,
// si_code, exception code and address), the general registers of the faulting context, a
// backtrace, /proc/self/maps, the faulting thread's stack from the stack pointer to the end of
// its mapping (at most 1 MiB), and, for a full dump, the contents of the writable private
// mappings. Async-signal-safe apart from backtrace() (pre-loaded at start).
#pragma once
#include "platform/seh.h"

namespace platform {

enum class DumpKind { Normal = 0, FullMemory = 2 };

// false with the last error set when writing failed.
bool write_process_dump(int fd, const EXCEPTION_POINTERS* pointers, DumpKind kind);

} // namespace platform
