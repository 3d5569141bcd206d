// Processor faults delivered as structured exceptions to the faulting thread's translator.
#include "platform/seh.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ASAN 1
#endif
#endif
#ifdef CORVANE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
// The translator runs on it: building the error looks up message texts (the catalog reader keeps
// a 64 KiB buffer on the stack) and writes the crash dump, just under 80 KiB deep as measured,
// with or without the address sanitizer. Untouched pages cost no memory.
constexpr std::size_t kAltStackSize = 256 * 1024;
// Below it, more than one page: a frame that probes its way down must hit the guard, not a
// neighbouring mapping.
constexpr std::size_t kAltStackGuard = 64 * 1024;
// A fault this close below the thread's lowest stack address, or this close to its stack pointer,
// is the stack running out (stack probes reach ahead of the stack pointer by a frame or so).
constexpr std::uintptr_t kBelowStackWindow = 1024 * 1024;
constexpr std::uintptr_t kNearStackPointer = 128 * 1024;

constexpr long kTrapPageFault = 14;
constexpr std::uint64_t kPageFaultWrite = 0x2;
constexpr std::uint64_t kPageFaultFetch = 0x10;

struct sigaction g_previous[std::size(kFaultSignals)];
std::once_flag g_install_once;

// Read by the signal handler: plain data only, so touching it there never runs TLS set-up code.
struct ThreadFaultState {
    _se_translator_function translator;
    std::uintptr_t stack_low;  // lowest usable address of the thread's stack
    std::uintptr_t stack_high; // one past its highest address
    void* alt_base;            // the alternate stack, usable part
    std::size_t alt_size;
};
__attribute__((tls_model("initial-exec"))) thread_local ThreadFaultState t_state{};

// Owns the alternate stack of a thread and gives it back when the thread ends.
class ThreadAltStack {
public:
    ThreadAltStack() = default;
    ThreadAltStack(const ThreadAltStack&) = delete;
    ThreadAltStack& operator=(const ThreadAltStack&) = delete;
    ~ThreadAltStack() { release(); }

    void prepare();

private:
    void release();

    bool prepared_ = false;
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    stack_t previous_{};
};
thread_local ThreadAltStack t_alt_stack;

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void ThreadAltStack::prepare() {
    if (prepared_)
        return;
    prepared_ = true;

    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* address = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &address, &size) == 0) {
            t_state.stack_low = reinterpret_cast<std::uintptr_t>(address);
            t_state.stack_high = t_state.stack_low + size;
        }
        pthread_attr_destroy(&attr);
    }

    const std::size_t guard = kAltStackGuard;
    const std::size_t total = guard + kAltStackSize;
    void* mapping =
        mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return; // faults are still translated; only a stack overflow cannot be
    mprotect(mapping, guard, PROT_NONE);

    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, &previous_) != 0) {
        munmap(mapping, total);
        return;
    }
    mapping_ = mapping;
    mapping_size_ = total;
    t_state.alt_base = stack.ss_sp;
    t_state.alt_size = stack.ss_size;
}

void ThreadAltStack::release() {
    t_state.translator = nullptr;
    if (mapping_ == nullptr)
        return;
    if (previous_.ss_flags & SS_DISABLE) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    } else {
        sigaltstack(&previous_, nullptr);
    }
    t_state.alt_base = nullptr;
    t_state.alt_size = 0;
    munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
}

int signal_index(int sig) {
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i)
        if (kFaultSignals[i] == sig)
            return static_cast<int>(i);
    return -1;
}

// A fault nobody here takes: hand it to whoever had the signal before, else let it end the process.
void pass_on(int sig, siginfo_t* info, void* context) {
    const int index = signal_index(sig);
    const struct sigaction& previous = g_previous[index];
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, context);
        return;
    }
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL &&
        previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    const bool sent = info->si_code <= 0;
    if (sent && previous.sa_handler == SIG_IGN)
        return;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    // A faulting instruction runs again and faults into the default action; a trap or a sent
    // signal does not repeat by itself.
    if (sent || sig == SIGTRAP)
        raise(sig);
}

// The fault path itself ran out of its stack. The kernel then placed this handler's frame at the
// top of the alternate stack, over the frames of the handler that was running: nothing below can
// be unwound any more.
bool alternate_stack_exhausted(std::uintptr_t sp, const ThreadFaultState& state) {
    const auto base = reinterpret_cast<std::uintptr_t>(state.alt_base);
    return base != 0 && sp < base && sp + kAltStackGuard >= base;
}

bool is_stack_overflow(std::uintptr_t address, std::uintptr_t sp, const ThreadFaultState& state) {
    if (state.stack_low != 0 && address < state.stack_low + page_size() &&
        address + kBelowStackWindow >= state.stack_low)
        return true;
    return address + kNearStackPointer >= sp && address < sp + page_size();
}

// General protection faults come as SIGSEGV from the kernel; the instructions that only the
// kernel may run are told apart by their opcode.
bool is_privileged_instruction(std::uintptr_t rip) {
    unsigned char code[16];
    iovec local{code, sizeof code};
    iovec remote{reinterpret_cast<void*>(rip), sizeof code};
    // Read through the kernel so that an unreadable address fails instead of faulting again.
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got <= 0)
        return false;
    std::size_t i = 0;
    const auto n = static_cast<std::size_t>(got);
    while (i < n && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0xF2 || code[i] == 0xF3 ||
                     code[i] == 0x2E || code[i] == 0x3E || code[i] == 0x26 || code[i] == 0x36 ||
                     code[i] == 0x64 || code[i] == 0x65 || (code[i] & 0xF0) == 0x40))
        ++i;
    if (i >= n)
        return false;
    const unsigned char op = code[i];
    if (op == 0xF4 || op == 0xFA || op == 0xFB) // hlt, cli, sti
        return true;
    if ((op >= 0xE4 && op <= 0xE7) || (op >= 0xEC && op <= 0xEF) || (op >= 0x6C && op <= 0x6F))
        return true; // in, out, ins, outs
    if (op != 0x0F || i + 1 >= n)
        return false;
    const unsigned char op2 = code[i + 1];
    return op2 == 0x06 || op2 == 0x08 || op2 == 0x09 || // clts, invd, wbinvd
           (op2 >= 0x20 && op2 <= 0x23) ||              // mov to/from control and debug registers
           op2 == 0x30 || op2 == 0x32;                  // wrmsr, rdmsr
}

std::uint64_t access_type(const ucontext_t* uc, std::uintptr_t address, std::uintptr_t rip) {
    const greg_t* regs = uc->uc_mcontext.gregs;
    const auto error = static_cast<std::uint64_t>(regs[REG_ERR]);
    const bool page_fault = regs[REG_TRAPNO] == kTrapPageFault;
    if ((page_fault && (error & kPageFaultFetch)) || address == rip)
        return 8;
    return (page_fault && (error & kPageFaultWrite)) ? 1 : 0;
}

void set_access(EXCEPTION_RECORD& record, std::uint64_t type, std::uintptr_t address) {
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = type;
    record.ExceptionInformation[1] = address;
}

void translate(int sig, const siginfo_t* info, const ucontext_t* uc, const ThreadFaultState& state,
               EXCEPTION_RECORD& record) {
    const greg_t* regs = uc->uc_mcontext.gregs;
    const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
    const auto sp = static_cast<std::uintptr_t>(regs[REG_RSP]);
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    record.ExceptionAddress = reinterpret_cast<void*>(rip);

    switch (sig) {
    case SIGSEGV:
        if (info->si_code == SI_KERNEL) {
            // No address comes with a general protection fault (e.g. a non-canonical pointer).
            if (is_privileged_instruction(rip)) {
                record.ExceptionCode = EXCEPTION_PRIV_INSTRUCTION;
            } else {
                record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
                set_access(record, 0, ~std::uintptr_t{0});
            }
        } else {
            record.ExceptionCode =
                is_stack_overflow(address, sp, state) ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
            set_access(record, access_type(uc, address, rip), address);
        }
        break;
    case SIGBUS:
        if (info->si_code == BUS_ADRALN) {
            record.ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
        } else {
            // The page behind a mapping could not be brought in (file cut short, I/O error).
            record.ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
            set_access(record, access_type(uc, address, rip), address);
        }
        break;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV:
            record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
            break;
        case FPE_INTOVF:
            record.ExceptionCode = EXCEPTION_INT_OVERFLOW;
            break;
        case FPE_FLTDIV:
            record.ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO;
            break;
        case FPE_FLTOVF:
            record.ExceptionCode = EXCEPTION_FLT_OVERFLOW;
            break;
        case FPE_FLTUND:
            record.ExceptionCode = EXCEPTION_FLT_UNDERFLOW;
            break;
        case FPE_FLTRES:
            record.ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT;
            break;
        case FPE_FLTSUB:
            record.ExceptionCode = EXCEPTION_ARRAY_BOUNDS_EXCEEDED;
            break;
        default:
            record.ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION;
            break;
        }
        break;
    case SIGILL:
        record.ExceptionCode = (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG)
                                   ? EXCEPTION_PRIV_INSTRUCTION
                                   : EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    default: // SIGTRAP
        record.ExceptionCode = (info->si_code == TRAP_TRACE || info->si_code == TRAP_HWBKPT)
                                   ? EXCEPTION_SINGLE_STEP
                                   : EXCEPTION_BREAKPOINT;
        break;
    }
}

// From the unwinder of the runtime: the frame description covering a code address, if any.
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};
extern "C" const void* _Unwind_Find_FDE(const void* pc, dwarf_eh_bases* bases);

bool has_unwind_info(std::uintptr_t pc) {
    dwarf_eh_bases bases{};
    return _Unwind_Find_FDE(reinterpret_cast<const void*>(pc), &bases) != nullptr;
}

// A call through a bad function pointer faults at an address without unwind information, and
// the exception could not leave that frame. Unwind it as if the call had returned at once: the
// caller's return address is on top of the stack. Pointing one byte into the call instruction
// keeps the call inside the caller's try range.
void make_unwindable(ucontext_t* uc) {
    greg_t* regs = uc->uc_mcontext.gregs;
    const auto rip = static_cast<std::uintptr_t>(regs[REG_RIP]);
    if (has_unwind_info(rip))
        return;
    std::uintptr_t return_address = 0;
    iovec local{&return_address, sizeof return_address};
    iovec remote{reinterpret_cast<void*>(regs[REG_RSP]), sizeof return_address};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != sizeof return_address)
        return;
    if (return_address == 0 || !has_unwind_info(return_address - 1))
        return;
    regs[REG_RIP] = static_cast<greg_t>(return_address - 1);
    regs[REG_RSP] += static_cast<greg_t>(sizeof return_address);
}

#ifdef CORVANE_ASAN
// A throw out of the handler skips frames whose red zones the sanitizer never clears: it clears
// them only on the stack it runs on, and the handler runs on the alternate one. Clear both
// ranges the throw leaves, as a throw on the thread's own stack would.
void forget_skipped_frames(const ThreadFaultState& state, std::uintptr_t sp) {
    if (state.alt_base != nullptr)
        __asan_unpoison_memory_region(state.alt_base, state.alt_size);
    constexpr std::uintptr_t kRedZone = 128;
    if (state.stack_high != 0 && sp > state.stack_low + kRedZone && sp < state.stack_high)
        __asan_unpoison_memory_region(reinterpret_cast<void*>(sp - kRedZone),
                                      state.stack_high - (sp - kRedZone));
}
#endif

} // namespace

// Alignment checking (EFLAGS.AC) stays on in a signal handler, and compiled code (a sanitizer's
// prologue, libc) may access memory unaligned before its first statement; so the handler is
// entered through a stub that clears the flag first.
extern "C" __attribute__((visibility("hidden"))) void corvane_fault_handler(int sig, siginfo_t* info,
                                                                            void* context);
extern "C" __attribute__((visibility("hidden"))) void corvane_fault_entry(int sig, siginfo_t* info,
                                                                          void* context);
asm(".text\n"
    ".p2align 4\n"
    ".hidden corvane_fault_entry\n"
    ".globl corvane_fault_entry\n"
    ".type corvane_fault_entry, @function\n"
    "corvane_fault_entry:\n"
    ".cfi_startproc\n"
    "pushfq\n"
    ".cfi_adjust_cfa_offset 8\n"
    "andq $~0x40000, (%rsp)\n"
    "popfq\n"
    ".cfi_adjust_cfa_offset -8\n"
    "jmp corvane_fault_handler\n"
    ".cfi_endproc\n"
    ".size corvane_fault_entry, .-corvane_fault_entry\n");

void corvane_fault_handler(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const ThreadFaultState& state = t_state;
    auto* uc = static_cast<ucontext_t*>(context);
    if (alternate_stack_exhausted(static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]), state)) {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(sig, &fallback, nullptr);
        raise(sig);
        return;
    }
    // Signals sent with kill/raise are not faults of the code that happens to run.
    if (state.translator != nullptr && info->si_code > 0) {
        EXCEPTION_RECORD record{};
        translate(sig, info, uc, state, record);
        // The translator and the crash dump see the fault as it happened; the unwinder may get
        // an adjusted context.
        ucontext_t fault_context = *uc;
        EXCEPTION_POINTERS pointers{&record, &fault_context, sig, info->si_code};
        // Only an execute fault can leave the program counter outside all code (the lookup
        // takes the loader's lock, so it is not done for every fault).
        if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.ExceptionInformation[0] == 8)
            make_unwindable(uc);
#ifdef CORVANE_ASAN
        forget_skipped_frames(state, static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]));
#endif
        errno = saved_errno;
        // Throws; SA_NODEFER keeps the signal unblocked once the exception has left the handler.
        state.translator(record.ExceptionCode, &pointers);
    }
    pass_on(sig, info, context);
    errno = saved_errno;
}

namespace {

void install_handlers() {
    for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
        struct sigaction action {};
        action.sa_sigaction = corvane_fault_entry;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(kFaultSignals[i], &action, &g_previous[i]);
    }
}

} // namespace

_se_translator_function _set_se_translator(_se_translator_function translator) {
    std::call_once(g_install_once, install_handlers);
    if (translator != nullptr)
        t_alt_stack.prepare();
    const _se_translator_function previous = t_state.translator;
    t_state.translator = translator;
    return previous;
}

namespace platform {

__attribute__((no_sanitize_address)) std::size_t alternate_stack_peak() {
    const ThreadFaultState& state = t_state;
    if (state.alt_base == nullptr)
        return 0;
    // The stack starts out zero; the lowest word ever written marks the deepest use.
    const auto* words = static_cast<const volatile std::uint64_t*>(state.alt_base);
    const std::size_t count = state.alt_size / sizeof(std::uint64_t);
    std::size_t i = 0;
    while (i < count && words[i] == 0)
        ++i;
    return (count - i) * sizeof(std::uint64_t);
}

std::size_t alternate_stack_size() {
    return t_state.alt_base != nullptr ? t_state.alt_size : 0;
}

} // namespace platform
