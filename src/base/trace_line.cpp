// Formatting and assembling one trace line, and handing it to the sinks.
#include "base/trace_impl.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/wformat.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace CvBase {
namespace {

constexpr char kBreakNotice[] = "W> A break is requested after last output, but ommitted in release.\n";

// snprintf may report more than fit; only the 47 characters that fit are appended, and an error
// adds nothing.
void AppendFormatted(std::string& line, const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    char field[48];
    const int n = std::snprintf(field, sizeof(field), format, a, b, c);
    if (n > 0) {
        line.append(field, static_cast<std::size_t>(n) < sizeof(field) ? n : sizeof(field) - 1);
    }
}

// Retries after EINTR and continues after short writes; any other error or a zero-byte write ends
// it quietly.
void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void CTraceImpl::TraceV(unsigned level, const wchar_t* format, va_list args) {
    TraceStateKeeper keep;
    // An empty format writes no line.
    if (!IsEnabled() || !IsLevelEnabled(level) || format == nullptr || *format == L'\0') {
        return;
    }
    const std::wstring text = platform::vwformat(format, args);
    // Wide text is converted to code page 1251; narrow formats go out as they are.
    WriteLine(level, platform::to_cp1251(text));
}

void CTraceImpl::TraceV(unsigned level, const char* format, va_list args) {
    TraceStateKeeper keep;
    if (!IsEnabled() || !IsLevelEnabled(level) || format == nullptr || *format == '\0') {
        return;
    }
    WriteLine(level, platform::vnformat(format, args));
}

void CTraceImpl::WriteLine(unsigned level, std::string_view text) {
    // The mask is read once, so the layout of one line stays consistent even if Configure changes
    // it meanwhile.
    const DWORD params = settings_.paramsMask.load(std::memory_order_relaxed);
    std::string line;
    line.reserve(text.size() + 256);

    if (params & (kTraceDate | kTraceTime)) {
        // Date and time from one reading of the clock.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        if (params & kTraceDate) {
            AppendFormatted(line, "%02u.%02u.%04u ", static_cast<unsigned>(local.tm_mday),
                            static_cast<unsigned>(local.tm_mon + 1),
                            static_cast<unsigned>(local.tm_year + 1900));
        }
        if (params & kTraceTime) {
            AppendFormatted(line, "%02u:%02u:%02u", static_cast<unsigned>(local.tm_hour),
                            static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
            if (params & kTraceMilliseconds) {
                // tv_nsec / 1000000 gives milliseconds from 0 to 999.
                AppendFormatted(line, ".%03u", static_cast<unsigned>(now.tv_nsec / 1000000));
            }
        }
    }
    // The name in brackets is always shown when lines share the common file.
    if (settings_.commonFileFlag.load(std::memory_order_relaxed) != 0 || (params & kTraceName)) {
        line += '[';
        line += platform::to_cp1251(settings_.name);
        line += "] ";
    }
    if (params & kTraceSession) {
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
            // A failed lookup prints FFFFFFFF.
            session = 0xFFFFFFFFu;
        }
        AppendFormatted(line, "[%08X] ", session);
    }
    if (params & kTraceProcessThread) {
        AppendFormatted(line, "[%X:%X] ", GetCurrentProcessId(), GetCurrentThreadId());
    }
    // Levels are compared exactly: only 4 and 8 get a marker, so a combined level such as 12 gets
    // none.
    if (level == 4) {
        line += "W> ";
    } else if (level == 8) {
        line += "E> ";
    }
    line += text;
    line += "\r\n";
    Output(level, line);
}

void CTraceImpl::Output(unsigned level, const std::string& line) {
    // Read again here, so a Configure between WriteLine and Output can send the line to a
    // different set of sinks.
    const DWORD params = settings_.paramsMask.load(std::memory_order_relaxed);
    if (params & kTraceToDebugger) {
        DebugOutput(line.c_str());
    }
    if (params & kTraceToFile) {
        // load returns a shared_ptr, which keeps the path string alive while Configure swaps in a
        // new one.
        AppendToLogFile(*settings_.filePath.load(), line);
    }
    if (params & kTraceToConsole) {
        // A negative value means Configure did not claim standard error, so the line is dropped.
        const int console = console_.load(std::memory_order_relaxed);
        if (console >= 0) {
            WriteAll(console, line);
        }
    }
    // Level 16 always goes through OutputDebugStringA, whatever the sink bits, followed by the
    // notice; no break happens.
    if (level == 16) {
        OutputDebugStringA(line.c_str());
        OutputDebugStringA(kBreakNotice);
    }
}

} // namespace CvBase
