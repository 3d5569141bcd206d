// The process dump. It runs on the faulting thread inside a signal handler, on a small alternate
// stack, possibly with a damaged heap: no allocation, fixed buffers, raw system calls.
#include "platform/crash_dump.h"

#include "platform/last_error.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Limits on the stack bytes written and on the total bytes of resident pages in a full dump.
constexpr std::uintptr_t kStackCap = 1024 * 1024;
constexpr std::uint64_t kFullMemoryCap = 256ull * 1024 * 1024;
// Bytes below the stack pointer are also dumped, since the x86-64 red zone may hold live data of
// leaf functions.
constexpr std::uintptr_t kRedZone = 128;
constexpr int kBacktraceDepth = 64;
// The page size is fixed here and used for zero fill and residency chunks.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kResidencyChunk = 256; // pages asked about per mincore call
// Larger writable mappings are address-space reservations (a sanitizer's shadow, allocator
// arenas), not program data; walking their page tables would take longer than the dump is worth.
constexpr std::uintptr_t kLargestScannedMapping = 16ull * 1024 * 1024 * 1024;

// backtrace() loads its unwinder on first use, which allocates; do that now, not in a handler.
struct BacktracePreload {
    // Runs during static initialisation, before any handler can run.
    BacktracePreload() {
        void* frame[1];
        backtrace(frame, 1);
    }
} g_backtrace_preload;

// Counts up to the terminating NUL; text must have one.
std::size_t length(const char* text) {
    std::size_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

// Buffered text plus unbuffered blocks of process memory. Writes go straight to the kernel (not
// through an intercepted libc write) because the memory blocks may hold sanitizer red zones.
class DumpOut {
public:
    explicit DumpOut(int fd) : fd_(fd) {}

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }

    void text(const char* s) { put(s, length(s)); }
    // Copies into the 2048-byte buffer and flushes when it is full. Once an error is recorded,
    // further output is dropped without notice.
    void put(const char* s, std::size_t n) {
        while (n > 0 && ok()) {
            if (used_ == sizeof buffer_)
                flush();
            std::size_t take = sizeof buffer_ - used_;
            take = take < n ? take : n;
            for (std::size_t i = 0; i < take; ++i)
                buffer_[used_ + i] = s[i];
            used_ += take;
            s += take;
            n -= take;
        }
    }
    // Fixed-width, zero-padded, uppercase; digits must be 1 to 16. hex(0x1F, 4) writes "0x001F".
    void hex(std::uint64_t value, int digits = 16) {
        char out[2 + 16];
        out[0] = '0';
        out[1] = 'x';
        for (int i = digits - 1; i >= 0; --i) {
            out[2 + i] = "0123456789ABCDEF"[value & 0xF];
            value >>= 4;
        }
        put(out, 2 + static_cast<std::size_t>(digits));
    }
    // Fills from the buffer's end, so dec(-42) stores '2', '4', '-'. Unsigned negation gives the
    // magnitude of INT64_MIN without overflow, and 24 bytes hold its 19 digits and sign.
    void dec(std::int64_t value) {
        char out[24];
        std::size_t i = sizeof out;
        const bool negative = value < 0;
        std::uint64_t magnitude =
            negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        do {
            out[--i] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (negative)
            out[--i] = '-';
        put(out + i, sizeof out - i);
    }
    void line(const char* key, std::int64_t value) {
        text(key);
        dec(value);
        text("\n");
    }

    // The result of write_all is not checked here; a failure shows through ok() and error().
    void flush() {
        write_all(buffer_, used_);
        used_ = 0;
    }

    // A block of this process's memory. A page that cannot be read is written as zeros so the
    // length announced in the block header stays true.
    void memory(std::uintptr_t start, std::size_t size) {
        // Pending text goes out first so the block header comes before its bytes.
        flush();
        static const char zeros[kPage] = {};
        while (size > 0 && ok()) {
            // The kernel reads the source itself and reports EFAULT for an unreadable range
            // instead of faulting in the handler.
            const long done = syscall(SYS_write, fd_, reinterpret_cast<const void*>(start), size);
            if (done > 0) {
                start += static_cast<std::size_t>(done);
                size -= static_cast<std::size_t>(done);
                continue;
            }
            if (done < 0 && errno == EINTR)
                continue;
            if (done < 0 && errno == EFAULT) {
                // On EFAULT, zeros fill up to the next page boundary. Example: start 0x1000F10 and
                // size 0x2000 give 0xF0 zero bytes, then a retry at 0x1001000.
                const std::size_t to_boundary = kPage - (start % kPage);
                const std::size_t take = to_boundary < size ? to_boundary : size;
                write_all(zeros, take);
                start += take;
                size -= take;
                continue;
            }
            // A write that makes no progress counts as a full disk.
            error_ = done == 0 ? ENOSPC : errno;
        }
    }

    // The bytes of a file, as they come.
    void copy_file(const char* path) {
        flush();
        // An unopenable file leaves only a marker and the dump goes on.
        const int in = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
        if (in < 0) {
            text("(unreadable)\n");
            return;
        }
        char chunk[1024];
        while (ok()) {
            const long got = syscall(SYS_read, in, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            // End of file and read errors both end the copy; read errors are not recorded.
            if (got <= 0)
                break;
            write_all(chunk, static_cast<std::size_t>(got));
        }
        syscall(SYS_close, in);
    }

private:
    // Loops over short writes and retries EINTR. It records errno on failure and stops.
    bool write_all(const char* data, std::size_t size) {
        while (size > 0 && ok()) {
            const long done = syscall(SYS_write, fd_, data, size);
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                error_ = errno;
                return false;
            }
            if (done == 0) {
                error_ = ENOSPC;
                return false;
            }
            data += done;
            size -= static_cast<std::size_t>(done);
        }
        return ok();
    }

    int fd_;
    int error_ = 0;
    std::size_t used_ = 0;
    char buffer_[2048];
};

// A half-open range [start, end) with the four permission characters, such as "rw-p", made into a
// C string.
struct Mapping {
    std::uintptr_t start;
    std::uintptr_t end;
    char perms[5];
};

// /proc/self/maps one line at a time, without allocating.
class MapsReader {
public:
    MapsReader()
        : fd_(static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC))) {}
    ~MapsReader() {
        if (fd_ >= 0)
            syscall(SYS_close, fd_);
    }
    MapsReader(const MapsReader&) = delete;
    MapsReader& operator=(const MapsReader&) = delete;

    // Mappings in ascending order. The kernel may repeat a line when a read resumes after the
    // address space changed; a mapping below the last one seen is such a repeat.
    bool next(Mapping& mapping) {
        while (next_line(mapping)) {
            // Example: after a mapping ending at 0x5000, a repeated line starting at 0x4000 is
            // dropped.
            if (mapping.start >= last_end_) {
                last_end_ = mapping.end;
                return true;
            }
        }
        return false;
    }

private:
    // Lines over 128 bytes are cut, and lines that fail to parse are skipped. A last line without
    // a newline is still parsed at end of file.
    bool next_line(Mapping& mapping) {
        char line[128];
        std::size_t n = 0;
        for (;;) {
            if (pos_ == size_ && !fill())
                return n > 0 && parse(line, n, mapping);
            const char c = buffer_[pos_++];
            if (c == '\n') {
                if (parse(line, n, mapping))
                    return true;
                n = 0;
                continue;
            }
            if (n < sizeof line)
                line[n++] = c; // the path is cut; only the leading fields matter
        }
    }

    // Returns false at end of file, on error, or when the open failed, so such a reader acts as
    // empty.
    bool fill() {
        if (fd_ < 0)
            return false;
        long got;
        do {
            got = syscall(SYS_read, fd_, buffer_, sizeof buffer_);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        size_ = static_cast<std::size_t>(got);
        pos_ = 0;
        return true;
    }

    // Reads lowercase hex "start-end perms" and rejects empty ranges.
    static bool parse(const char* line, std::size_t n, Mapping& mapping) {
        std::size_t i = 0;
        auto number = [&](std::uintptr_t& value) {
            value = 0;
            std::size_t digits = 0;
            for (; i < n; ++i, ++digits) {
                const char c = line[i];
                const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
                if (d < 0)
                    break;
                value = value * 16 + static_cast<std::uintptr_t>(d);
            }
            return digits > 0;
        };
        // The i + 5 check ensures the space and four permission characters lie inside the line.
        if (!number(mapping.start) || i >= n || line[i++] != '-' || !number(mapping.end) || i + 5 > n ||
            line[i] != ' ')
            return false;
        for (int k = 0; k < 4; ++k)
            mapping.perms[k] = line[i + 1 + k];
        mapping.perms[4] = '\0';
        return mapping.start < mapping.end;
    }

    int fd_;
    char buffer_[2048];
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    std::uintptr_t last_end_ = 0;
};

// Names follow the order of the x86-64 Linux general registers in ucontext; the static_assert ties
// the count to NGREG.
const char* const kRegisterNames[] = {"r8",  "r9",  "r10",    "r11", "r12",    "r13",     "r14", "r15",
                                      "rdi", "rsi", "rbp",    "rbx", "rdx",    "rax",     "rcx", "rsp",
                                      "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
static_assert(sizeof kRegisterNames / sizeof kRegisterNames[0] == NGREG);

void write_header(DumpOut& out, const EXCEPTION_POINTERS* pointers, platform::DumpKind kind) {
    out.text("CORVANE-CRASHDUMP 1\n");
    char program[512];
    // readlink adds no NUL, so the returned length is used directly. On failure the program field
    // stays empty.
    const long n = syscall(SYS_readlink, "/proc/self/exe", program, sizeof program - 1);
    out.text("program: ");
    out.put(program, n > 0 ? static_cast<std::size_t>(n) : 0);
    out.text("\n");
    out.line("pid: ", static_cast<std::int64_t>(syscall(SYS_getpid)));
    out.line("tid: ", static_cast<std::int64_t>(syscall(SYS_gettid)));
    out.line("time: ", static_cast<std::int64_t>(time(nullptr)));
    out.text("kind: ");
    out.text(kind == platform::DumpKind::FullMemory ? "full\n" : "normal\n");
    if (pointers == nullptr)
        return;
    out.line("signal: ", pointers->Signal);
    out.line("si_code: ", pointers->SignalCode);
    if (const EXCEPTION_RECORD* record = pointers->ExceptionRecord) {
        out.text("exception-code: ");
        out.hex(record->ExceptionCode, 8);
        out.text("\nexception-address: ");
        out.hex(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress));
        out.text("\n");
        // At most 15 parameters are printed, whatever NumberParameters says.
        for (DWORD i = 0; i < record->NumberParameters && i < 15; ++i) {
            out.text("exception-parameter: ");
            out.hex(record->ExceptionInformation[i]);
            out.text("\n");
        }
    }
}

void write_registers(DumpOut& out, const ucontext_t* context) {
    out.text("[registers]\n");
    for (int i = 0; i < NGREG; ++i) {
        out.text(kRegisterNames[i]);
        out.text(" ");
        out.hex(static_cast<std::uint64_t>(context->uc_mcontext.gregs[i]));
        out.text("\n");
    }
}

// backtrace_symbols_fd writes around DumpOut, so buffered text is flushed first to keep the order.
// Errors in its own writes are not seen by out.
void write_backtrace(DumpOut& out, int fd) {
    out.text("[backtrace]\n");
    void* frames[kBacktraceDepth];
    const int count = backtrace(frames, kBacktraceDepth);
    out.flush();
    if (out.ok() && count > 0)
        backtrace_symbols_fd(frames, count, fd); // writes straight to fd, no allocation
}

// Opens the maps file afresh on each call and searches it in order.
bool find_mapping(std::uintptr_t address, Mapping& found) {
    MapsReader maps;
    Mapping mapping;
    while (maps.next(mapping)) {
        if (address >= mapping.start && address < mapping.end) {
            found = mapping;
            return true;
        }
    }
    return false;
}

void write_block_header(DumpOut& out, const char* kind, std::uintptr_t start, std::size_t size) {
    out.text("[");
    out.text(kind);
    out.text(" ");
    out.hex(start);
    out.text(" ");
    out.dec(static_cast<std::int64_t>(size));
    out.text("]\n");
}

void write_stack(DumpOut& out, std::uintptr_t sp) {
    Mapping mapping;
    if (!find_mapping(sp, mapping)) {
        out.text("[stack unavailable]\n");
        return;
    }
    // Starts a red zone below sp but not before the mapping, then runs to the mapping end, capped
    // at 1 MiB. sp 0x7ffd1000 in 0x7ffc0000–0x7ffe0000 gives 0x7ffd0f80, size 0xf080.
    const std::uintptr_t start = sp - kRedZone > mapping.start ? sp - kRedZone : mapping.start;
    const std::uintptr_t end = mapping.end - start > kStackCap ? start + kStackCap : mapping.end;
    write_block_header(out, "stack", start, end - start);
    out.memory(start, end - start);
    out.text("\n");
}

// The pages of the writable private mappings that are in memory; pages never touched hold
// nothing worth keeping.
void write_private_memory(DumpOut& out) {
    MapsReader maps;
    Mapping mapping;
    std::uint64_t budget = kFullMemoryCap;
    while (out.ok() && budget > 0 && maps.next(mapping)) {
        // Only readable, writable private mappings are dumped; shared and read-only ones are left
        // out.
        if (mapping.perms[0] != 'r' || mapping.perms[1] != 'w' || mapping.perms[3] != 'p')
            continue;
        if (mapping.end - mapping.start > kLargestScannedMapping) {
            write_block_header(out, "skipped", mapping.start, mapping.end - mapping.start);
            continue;
        }
        for (std::uintptr_t chunk = mapping.start; chunk < mapping.end && budget > 0 && out.ok();) {
            const std::uintptr_t remaining_pages = (mapping.end - chunk) / kPage;
            const std::size_t pages = remaining_pages < kResidencyChunk ? remaining_pages : kResidencyChunk;
            unsigned char resident[kResidencyChunk];
            // mincore sets bit 0 of each page's byte when that page is resident.
            if (mincore(reinterpret_cast<void*>(chunk), pages * kPage, resident) != 0)
                break; // the mapping changed under us
            for (std::size_t p = 0; p < pages && budget > 0;) {
                if (!(resident[p] & 1)) {
                    ++p;
                    continue;
                }
                // Consecutive resident pages make one block, so flags 0,1,1,0 give one two-page
                // block one page into the chunk.
                std::size_t run = p;
                while (run < pages && (resident[run] & 1))
                    ++run;
                std::uint64_t size = (run - p) * kPage;
                // The last block is cut to the remaining budget, so the total never exceeds 256
                // MiB.
                size = size < budget ? size : budget;
                const std::uintptr_t start = chunk + p * kPage;
                write_block_header(out, "memory", start, size);
                out.memory(start, size);
                out.text("\n");
                budget -= size;
                p = run;
            }
            chunk += pages * kPage;
        }
    }
    if (budget == 0)
        out.text("[memory cut at the size limit]\n");
}

} // namespace

namespace platform {

// The caller's errno is restored on both paths. A write failure is turned into the last error
// first.
bool write_process_dump(int fd, const EXCEPTION_POINTERS* pointers, DumpKind kind) {
    const int saved_errno = errno;
    DumpOut out(fd);
    write_header(out, pointers, kind);
    const auto* context =
        pointers != nullptr ? static_cast<const ucontext_t*>(pointers->ContextRecord) : nullptr;
    if (context != nullptr)
        write_registers(out, context);
    write_backtrace(out, fd);
    out.text("[maps]\n");
    out.copy_file("/proc/self/maps");
    // Without a context, this frame's address stands in for the stack pointer, so the handler's
    // own stack is dumped.
    const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(&out);
    write_stack(out,
                context != nullptr ? static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]) : here);
    if (kind == DumpKind::FullMemory)
        write_private_memory(out);
    out.text("[end]\n");
    out.flush();
    if (!out.ok()) {
        errno = out.error();
        set_last_error_from_errno();
        errno = saved_errno;
        return false;
    }
    errno = saved_errno;
    return true;
}

} // namespace platform
