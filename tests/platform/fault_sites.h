// Processor faults on demand, for the tests of the fault translation. Each one records the
// address of its faulting instruction (site) and, for memory faults, the address it touched
// (target) right before it faults. Written in assembly so neither the optimiser nor the
// undefined-behaviour sanitizer gets between the test and the fault.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fault_sites {

inline std::uintptr_t site;
inline std::uintptr_t target;
inline volatile bool stop_recursion = false;

[[gnu::noinline]] inline void read_from(const void* address) {
    target = reinterpret_cast<std::uintptr_t>(address);
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n"
                 "1: movq (%1), %%rax"
                 : "=m"(site)
                 : "r"(address)
                 : "rax", "memory");
}

[[gnu::noinline]] inline void write_to(void* address) {
    target = reinterpret_cast<std::uintptr_t>(address);
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n"
                 "1: movl $1, (%1)"
                 : "=m"(site)
                 : "r"(address)
                 : "rax", "memory");
}

[[gnu::noinline]] inline void read_null() {
    read_from(nullptr);
}

// The page holds a return instruction, so it would simply return if it were executable.
[[gnu::noinline]] inline void execute(void* page) {
    site = target = reinterpret_cast<std::uintptr_t>(page);
    reinterpret_cast<void (*)()>(page)();
}

[[gnu::noinline]] inline void call_null() {
    void (*volatile function)() = nullptr;
    site = target = 0;
    function();
}

[[gnu::noinline]] inline void integer_divide_by_zero() {
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n\t"
                 "xorl %%ecx, %%ecx\n\t"
                 "movl $1, %%eax\n\t"
                 "cltd\n"
                 "1: idivl %%ecx"
                 : "=m"(site)
                 :
                 : "rax", "rcx", "rdx", "memory");
}

[[gnu::noinline]] inline void illegal_instruction() {
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n"
                 "1: ud2"
                 : "=m"(site)
                 :
                 : "rax", "memory");
}

// The processor reports the instruction after the one-byte int3.
[[gnu::noinline]] inline void breakpoint() {
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n\t"
                 "int3\n"
                 "1:"
                 : "=m"(site)
                 :
                 : "rax", "memory");
}

[[gnu::noinline]] inline void privileged_instruction() {
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n"
                 "1: hlt"
                 : "=m"(site)
                 :
                 : "rax", "memory");
}

// The trap flag stops the processor after the instruction that follows the popf.
[[gnu::noinline]] inline void single_step() {
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n\t"
                 "pushfq\n\t"
                 "orq $0x100, (%%rsp)\n\t"
                 "popfq\n\t"
                 "nop\n"
                 "1:"
                 : "=m"(site)
                 :
                 : "rax", "memory", "cc");
}

// A general protection fault: the address is not canonical, so none is reported.
[[gnu::noinline]] inline void read_non_canonical() {
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n\t"
                 "movabsq $0x8000000000000000, %%rcx\n"
                 "1: movq (%%rcx), %%rax"
                 : "=m"(site)
                 :
                 : "rax", "rcx", "memory");
}

// Misaligned load with alignment checking on; the flag is cleared again when nothing faulted
// (a kernel that leaves alignment checking off).
[[gnu::noinline]] inline bool misaligned_read() {
    alignas(8) static unsigned char bytes[16];
    asm volatile("leaq 1f(%%rip), %%rax\n\t"
                 "movq %%rax, %0\n\t"
                 "pushfq\n\t"
                 "orq $0x40000, (%%rsp)\n\t"
                 "popfq\n"
                 "1: movl (%1), %%eax\n\t"
                 "pushfq\n\t"
                 "andq $~0x40000, (%%rsp)\n\t"
                 "popfq"
                 : "=m"(site)
                 : "r"(bytes + 1)
                 : "rax", "memory", "cc");
    return false;
}

// Floating-point traps are masked by default; unmask one and raise it with SSE arithmetic.
[[gnu::noinline]] inline void float_trap(unsigned mxcsr_unmask, double a, double b, bool divide) {
    unsigned mxcsr;
    asm volatile("stmxcsr %0" : "=m"(mxcsr));
    mxcsr &= ~mxcsr_unmask;
    mxcsr &= ~0x3Fu; // clear stale flags so only this operation traps
    asm volatile("ldmxcsr %0" ::"m"(mxcsr));
    if (divide)
        asm volatile("leaq 1f(%%rip), %%rax\n\t"
                     "movq %%rax, %0\n"
                     "1: divsd %2, %1"
                     : "=m"(site), "+x"(a)
                     : "x"(b)
                     : "rax", "memory");
    else
        asm volatile("leaq 1f(%%rip), %%rax\n\t"
                     "movq %%rax, %0\n"
                     "1: mulsd %2, %1"
                     : "=m"(site), "+x"(a)
                     : "x"(b)
                     : "rax", "memory");
}

inline void reset_float_traps() {
    unsigned mxcsr = 0x1F80; // the default: all masked, no flags
    asm volatile("ldmxcsr %0" ::"m"(mxcsr));
}

constexpr unsigned kMxcsrDivideByZeroMask = 0x200;
constexpr unsigned kMxcsrUnderflowMask = 0x800;

[[gnu::noinline]] inline void float_divide_by_zero() {
    float_trap(kMxcsrDivideByZeroMask, 1.0, 0.0, true);
}
[[gnu::noinline]] inline void float_underflow() {
    float_trap(kMxcsrUnderflowMask, 1e-300, 1e-300, false);
}

// Each frame keeps a local array alive across the call, so the stack runs out.
[[gnu::noinline]] inline int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (stop_recursion)
        return depth;
    return recurse(depth + 1) + frame[0];
}
[[gnu::noinline]] inline void overflow_stack() {
    std::printf("%d\n", recurse(0));
}

// Pages mapped once per process for the memory faults.
inline void* read_only_page() {
    static void* page = [] {
        void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }();
    return page;
}

inline void* non_executable_page() {
    static void* page = [] {
        void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return static_cast<void*>(nullptr);
        static_cast<unsigned char*>(p)[0] = 0xC3; // ret
        return p;
    }();
    return page;
}

inline void* no_access_page() {
    static void* page = [] {
        void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }();
    return page;
}

// The fault happens inside the C library, which is not built for exceptions from faults.
[[gnu::noinline]] inline void library_copy_from_no_access() {
    static char destination[64];
    volatile std::size_t size = sizeof destination;
    target = reinterpret_cast<std::uintptr_t>(no_access_page());
    std::memcpy(destination, no_access_page(), size);
}

// A two-page shared mapping of a file that is then cut to nothing: touching it is a bus error.
class TruncatedMapping {
public:
    TruncatedMapping() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fault-sites-XXXXXX").string();
        fd_ = mkstemp(pattern.data());
        if (fd_ < 0)
            return;
        unlink(pattern.c_str());
        if (ftruncate(fd_, 2 * 4096) != 0)
            return;
        void* p = mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED || ftruncate(fd_, 0) != 0)
            return;
        address_ = p;
    }
    ~TruncatedMapping() {
        if (address_ != nullptr)
            munmap(address_, 2 * 4096);
        if (fd_ >= 0)
            close(fd_);
    }
    TruncatedMapping(const TruncatedMapping&) = delete;
    TruncatedMapping& operator=(const TruncatedMapping&) = delete;

    void* address() const { return address_; }

private:
    int fd_ = -1;
    void* address_ = nullptr;
};

inline void bus_error() {
    TruncatedMapping mapping;
    if (mapping.address() == nullptr)
        std::abort();
    read_from(static_cast<char*>(mapping.address()) + 4096);
}

} // namespace fault_sites
