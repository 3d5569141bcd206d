// Inside of the trace: settings, line assembly and sinks behind CCvTrace.
#pragma once
#include "platform/last_error.h"
#include "platform/win32.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace CvBase {

// ParamsMask bits.
inline constexpr DWORD kTraceToFile = 0x1;
inline constexpr DWORD kTraceToDebugger = 0x8;
inline constexpr DWORD kTraceToConsole = 0x10;
inline constexpr DWORD kTraceSinkBits = 0xFF;
inline constexpr DWORD kTraceKeepFile = 0x100;
inline constexpr DWORD kTraceMilliseconds = 0x400;
inline constexpr DWORD kTraceProcessThread = 0x800;
inline constexpr DWORD kTraceTime = 0x1000;
inline constexpr DWORD kTraceDate = 0x2000;
inline constexpr DWORD kTraceSession = 0x4000;
inline constexpr DWORD kTraceName = 0x8000;

// Tracing leaves both the thread's last error and errno as it found them.
class TraceStateKeeper {
public:
    TraceStateKeeper() : errno_(errno) {}
    ~TraceStateKeeper() { errno = errno_; }
    TraceStateKeeper(const TraceStateKeeper&) = delete;
    TraceStateKeeper& operator=(const TraceStateKeeper&) = delete;

private:
    platform::LastErrorKeeper last_error_;
    int errno_;
};

// Settings as read from the registry, before they take effect.
struct TraceConfig {
    DWORD enableMask = 0;
    DWORD paramsMask = 0;
    DWORD commonFileFlag = 0;
    DWORD contextMask = 0xFFFFFFFFu;
    std::wstring filePath;
};

// Reads the settings of the trace `name` (HKLM "SYSTEM\CurrentControlSet\Services\CvTrace\Trace"
// and its subkey `name`). false when the key cannot be opened.
bool ReadTraceConfig(const std::wstring& name, TraceConfig& config);

// The log file path: the common file name when the common flag is set and a name is given;
// else the folder (`trace_path` when not empty, else $TMPDIR, $TMP, "/tmp") and the base name
// ("CvTrace" for the common file, else the trace name; ".log" added unless the name ends in a
// dot, which gets "log", or already has a three-character extension).
std::wstring TraceFilePath(const std::wstring& name, DWORD common_flag, const std::wstring& common_file_name,
                           const std::wstring& trace_path);

struct TraceSettings {
    std::wstring name;
    std::atomic<std::shared_ptr<const std::wstring>> filePath;
    std::atomic<DWORD> enableMask{0};
    std::atomic<DWORD> paramsMask{0};
    std::atomic<DWORD> contextMask{0};
    std::atomic<DWORD> commonFileFlag{0};
};

class CTraceImpl {
public:
    explicit CTraceImpl(const wchar_t* name);
    virtual ~CTraceImpl();
    CTraceImpl(const CTraceImpl&) = delete;
    CTraceImpl& operator=(const CTraceImpl&) = delete;

    virtual bool Configure();
    virtual bool IsEnabled();
    virtual bool IsLevelEnabled(unsigned level);
    virtual bool IsContext(DWORD value);
    virtual bool IsTimeEnabled();
    virtual bool IsMillisecondsEnabled();

    void TraceV(unsigned level, const char* format, va_list args);
    void TraceV(unsigned level, const wchar_t* format, va_list args);
    void TraceDump(unsigned level, const wchar_t* caption, const void* data, std::size_t size,
                   unsigned flags);

    std::wstring FilePath() const;

private:
    // Stamps, marker, `text` (already in code page 1251), CR LF; then to the sinks.
    void WriteLine(unsigned level, std::string_view text);
    void Output(unsigned level, const std::string& line);

    TraceSettings settings_;
    std::atomic<int> console_{-1};
};

// The text of TraceDump: the caption and rows of hex elements (flags 0x80: 32-bit elements,
// 0x40: 16-bit, else bytes).
std::wstring FormatTraceDump(const wchar_t* caption, const void* data, std::size_t size, unsigned flags);

// Sinks.
// Appends `bytes` to the log file, creating missing folders (mode 0700) when the first open
// fails. The file is created with mode 0600, never through a symbolic link, and only a
// regular file of our own with a single link is written to.
bool AppendToLogFile(const std::wstring& path, std::string_view bytes);
// Starts the log file: empties it unless `keep`, then appends `prefix` (may be empty).
bool StartLogFile(const std::wstring& path, bool keep, std::string_view prefix);
// Creates the folders of `path` (not its last component). Existing ones count as success.
bool CreateLogFolders(const std::wstring& path);
// The debugger-output channel: "CvOutputDebugString" when the program exports one, else
// OutputDebugStringA; chosen once.
void DebugOutput(const char* text);
// The system's debugger-output stand-in: syslog (facility user, priority debug).
void OutputDebugStringA(const char* text);

// Puts another receiver in place of syslog for OutputDebugStringA (null: syslog again);
// returns the previous one. For tests.
using DebugTextReceiver = void (*)(const char* text);
DebugTextReceiver SetOutputDebugStringReceiver(DebugTextReceiver receiver);

} // namespace CvBase
