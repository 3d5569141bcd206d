// The trace log: CvBase::CCvTrace objects configured from the registry, the prefixed front end
// CTracePrefix, function scopes (CFuncTraceContext) and one-shot lines (TraceMessage).
// Nothing here throws or changes the thread's last-error value (or errno).
//
// Settings come from the registry store (HKLM "SYSTEM\CurrentControlSet\Services\CvTrace\Trace"
// and a subkey per trace name). Sinks: the log file (default folder TracePath, else $TMPDIR,
// $TMP, /tmp; created 0600, missing folders 0700, never written through a link or into a file
// of another user), the debugger output (syslog, or the function "CvOutputDebugString" when
// the program exports one), and the console (standard error).
#pragma once
#include "platform/win32.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>

namespace CvBase {

enum TraceLevel : unsigned {
    TRACE_INFO = 1,
    TRACE_DETAIL = 2,
    TRACE_WARNING = 4,
    TRACE_ERROR = 8,
    TRACE_BREAK = 16
};

class ITrace {
public:
    virtual void Trace(unsigned level, const char* format, ...) = 0;
    virtual void Trace(unsigned level, const wchar_t* format, ...) = 0;
    virtual void TraceV(unsigned level, const char* format, va_list args) = 0;
    virtual void TraceV(unsigned level, const wchar_t* format, va_list args) = 0;
    virtual void TraceDump(unsigned level, const wchar_t* caption, const void* data, std::size_t size,
                           unsigned flags) = 0;

protected:
    ~ITrace() = default;
};

class CTraceImpl;

class CCvTrace : public ITrace {
public:
    explicit CCvTrace(const wchar_t* name);
    virtual ~CCvTrace();
    CCvTrace(const CCvTrace&) = delete;
    CCvTrace& operator=(const CCvTrace&) = delete;

    void Trace(unsigned level, const char* format, ...) override;
    void Trace(unsigned level, const wchar_t* format, ...) override;
    void TraceV(unsigned level, const char* format, va_list args) override;
    void TraceV(unsigned level, const wchar_t* format, va_list args) override;
    void TraceDump(unsigned level, const wchar_t* caption, const void* data, std::size_t size,
                   unsigned flags) override;

    virtual bool Reload();
    virtual bool IsEnabled();
    virtual bool IsLevelEnabled(unsigned level);
    virtual bool IsContext(DWORD value);
    virtual bool IsTimeEnabled();
    virtual bool IsMillisecondsEnabled();

private:
    CTraceImpl* impl_ = nullptr;
};

class CTracePrefix {
public:
    CTracePrefix(CCvTrace& trace, const wchar_t* prefix, int context);
    virtual ~CTracePrefix() = default;

    virtual void Trace(unsigned level, const wchar_t* format, ...);
    virtual void TraceV(unsigned level, const wchar_t* format, va_list args);
    virtual void TraceDump(unsigned level, const wchar_t* caption, const void* data, std::size_t size,
                           unsigned flags);
    virtual bool IsEnabled();
    virtual void SetIndent(int count, wchar_t character);
    virtual void SetPrefix(const wchar_t* text);
    virtual std::wstring GetPrefix();
    virtual int GetContextValue();

protected:
    CCvTrace& trace_;
    std::wstring prefix_;
    int context_;
};

// The two program-wide traces: "CvResque" for function scopes, "CvRescue" for single lines.
CCvTrace& ResqueTrace();
CCvTrace& RescueTrace();

// Nesting of open CFuncTraceContext scopes, process-wide.
extern std::atomic<int> TraceDepth;

} // namespace CvBase

class CFuncTraceContext : public CvBase::CTracePrefix {
public:
    CFuncTraceContext(const wchar_t* function, const wchar_t* file, int line);
    ~CFuncTraceContext() override;

private:
    // Whether this scope raised TraceDepth (and so must lower it again).
    bool entered_ = false;
};

// One line "<function> <text>" on the "CvRescue" trace.
void TraceMessage(unsigned level, const wchar_t* function, const wchar_t* format, ...);
