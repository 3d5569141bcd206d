// Processor faults as structured exceptions.
//
// A thread that installs a translator (the runtime's _set_se_translator shape) gets its
// synchronous faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, and stack overflow on a
// per-thread alternate stack) delivered to that translator as a Windows exception code and
// record; the translator throws a C++ exception, which unwinds out of the signal frame (the
// code is built with -fnon-call-exceptions). A thread without a translator keeps the default
// disposition: the fault ends the process as usual.
#pragma once
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005u;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006u;
inline constexpr DWORD EXCEPTION_INVALID_DISPOSITION = 0xC0000026u;
inline constexpr DWORD EXCEPTION_NONCONTINUABLE_EXCEPTION = 0xC0000025u;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001Du;
inline constexpr DWORD EXCEPTION_NO_MEMORY = 0xC0000017u;
inline constexpr DWORD EXCEPTION_ARRAY_BOUNDS_EXCEEDED = 0xC000008Cu;
inline constexpr DWORD EXCEPTION_FLT_DENORMAL_OPERAND = 0xC000008Du;
inline constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008Eu;
inline constexpr DWORD EXCEPTION_FLT_INEXACT_RESULT = 0xC000008Fu;
inline constexpr DWORD EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090u;
inline constexpr DWORD EXCEPTION_FLT_OVERFLOW = 0xC0000091u;
inline constexpr DWORD EXCEPTION_FLT_STACK_CHECK = 0xC0000092u;
inline constexpr DWORD EXCEPTION_FLT_UNDERFLOW = 0xC0000093u;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094u;
inline constexpr DWORD EXCEPTION_INT_OVERFLOW = 0xC0000095u;
inline constexpr DWORD EXCEPTION_PRIV_INSTRUCTION = 0xC0000096u;
inline constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FDu;
inline constexpr DWORD EXCEPTION_INVALID_CRT_PARAMETER = 0xC0000417u;
inline constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003u;
inline constexpr DWORD EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002u;
inline constexpr DWORD EXCEPTION_SINGLE_STEP = 0x80000004u;

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    void* ExceptionAddress; // the faulting instruction
    DWORD NumberParameters;
    std::uint64_t ExceptionInformation[15]; // access violation: [0] 0 read / 1 write / 8 execute, [1] address
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    void* ContextRecord; // the ucontext_t of the signal
    int Signal;          // the POSIX signal and its si_code, for the crash dump
    int SignalCode;
};

using _se_translator_function = void (*)(unsigned int code, EXCEPTION_POINTERS* pointers);

// Installs the calling thread's translator and returns the previous one (null: none). Installing
// the first translator on a thread also gives it its alternate signal stack.
_se_translator_function _set_se_translator(_se_translator_function translator);

namespace platform {

// The calling thread's alternate signal stack: its size (0: none) and the deepest use seen so
// far in bytes, for checking that the fault path fits.
std::size_t alternate_stack_size();
std::size_t alternate_stack_peak();

} // namespace platform
