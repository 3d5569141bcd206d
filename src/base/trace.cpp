// Trace objects, the prefixed front end, function scopes and one-shot lines.
#include "base/trace.h"

#include "base/trace_impl.h"

#include <new>

namespace CvBase {

// Shared by all threads, so scopes open on several threads at once change each other's
// indentation.
std::atomic<int> TraceDepth{0};

// When the implementation cannot be built, impl_ stays null and every member then does nothing or
// returns false, so the object stays usable even though it never traces.
CCvTrace::CCvTrace(const wchar_t* name) {
    try {
        impl_ = new CTraceImpl(name);
    } catch (...) {
        impl_ = nullptr;
        OutputDebugStringA("Exception raised in CCvTrace::CCvTrace()\n");
    }
}

CCvTrace::~CCvTrace() {
    delete impl_;
}

void CCvTrace::Trace(unsigned level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TraceV(level, format, args);
    va_end(args);
}

void CCvTrace::Trace(unsigned level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    TraceV(level, format, args);
    va_end(args);
}

void CCvTrace::TraceV(unsigned level, const char* format, va_list args) {
    if (impl_ == nullptr) {
        return;
    }
    // Errors from formatting or the sinks are swallowed here, so tracing never throws into the
    // caller.
    try {
        impl_->TraceV(level, format, args);
    } catch (...) {
    }
}

void CCvTrace::TraceV(unsigned level, const wchar_t* format, va_list args) {
    if (impl_ == nullptr) {
        return;
    }
    try {
        impl_->TraceV(level, format, args);
    } catch (...) {
    }
}

void CCvTrace::TraceDump(unsigned level, const wchar_t* caption, const void* data, std::size_t size,
                         unsigned flags) {
    if (impl_ == nullptr) {
        return;
    }
    try {
        impl_->TraceDump(level, caption, data, size, flags);
    } catch (...) {
    }
}

bool CCvTrace::Reload() {
    if (impl_ == nullptr) {
        return false;
    }
    // Configure rereads the registry; when that fails, the previous settings stay in force.
    try {
        return impl_->Configure();
    } catch (...) {
        return false;
    }
}

bool CCvTrace::IsEnabled() {
    return impl_ != nullptr && impl_->IsEnabled();
}

bool CCvTrace::IsLevelEnabled(unsigned level) {
    return impl_ != nullptr && impl_->IsLevelEnabled(level);
}

bool CCvTrace::IsContext(DWORD value) {
    return impl_ != nullptr && impl_->IsContext(value);
}

bool CCvTrace::IsTimeEnabled() {
    return impl_ != nullptr && impl_->IsTimeEnabled();
}

bool CCvTrace::IsMillisecondsEnabled() {
    return impl_ != nullptr && impl_->IsMillisecondsEnabled();
}

// Made on first use and never destroyed, so that code running at exit can still trace.
CCvTrace& ResqueTrace() {
    static CCvTrace* const trace = new CCvTrace(L"CvResque");
    return *trace;
}

// A separate object from ResqueTrace, configured from its own registry subkey.
CCvTrace& RescueTrace() {
    static CCvTrace* const trace = new CCvTrace(L"CvRescue");
    return *trace;
}

// The prefix is copied only if the trace is on at this moment; a trace switched on later by Reload
// gets this object's lines without a prefix until SetPrefix or SetIndent sets one.
CTracePrefix::CTracePrefix(CCvTrace& trace, const wchar_t* prefix, int context)
    : trace_(trace), context_(context) {
    if (prefix != nullptr && trace_.IsEnabled()) {
        try {
            prefix_ = prefix;
        } catch (...) {
        }
    }
}

void CTracePrefix::Trace(unsigned level, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    TraceV(level, format, args);
    va_end(args);
}

namespace {

// The prefix becomes part of a format: a "%" in it must print as itself.
std::wstring PrefixedFormat(const std::wstring& prefix, const wchar_t* text) {
    // For example the prefix "50%" and the text "done %d" give "50%% done %d".
    std::wstring format;
    format.reserve(prefix.size() + 1 + std::char_traits<wchar_t>::length(text));
    for (wchar_t c : prefix) {
        format += c;
        if (c == L'%') {
            format += L'%';
        }
    }
    format += L' ';
    format += text;
    return format;
}

} // namespace

void CTracePrefix::TraceV(unsigned level, const wchar_t* format, va_list args) {
    // Checked here as well as inside the trace, so no prefixed format is built for a line that
    // would be dropped; a null format is ignored.
    if (!trace_.IsEnabled() || !trace_.IsLevelEnabled(level) || format == nullptr) {
        return;
    }
    if (prefix_.empty()) {
        trace_.TraceV(level, format, args);
        return;
    }
    try {
        // The temporary format lives until the call returns, so its c_str stays valid throughout.
        trace_.TraceV(level, PrefixedFormat(prefix_, format).c_str(), args);
    } catch (...) {
    }
}

void CTracePrefix::TraceDump(unsigned level, const wchar_t* caption, const void* data, std::size_t size,
                             unsigned flags) {
    if (!trace_.IsEnabled() || !trace_.IsLevelEnabled(level)) {
        return;
    }
    if (prefix_.empty()) {
        trace_.TraceDump(level, caption, data, size, flags);
        return;
    }
    try {
        // A null caption leaves just the prefix and a space.
        std::wstring prefixed = prefix_ + L" " + (caption != nullptr ? caption : L"");
        trace_.TraceDump(level, prefixed.c_str(), data, size, flags);
    } catch (...) {
    }
}

bool CTracePrefix::IsEnabled() {
    return trace_.IsEnabled();
}

void CTracePrefix::SetIndent(int count, wchar_t character) {
    try {
        // A count of 3 with '.' gives "..."; zero or a negative count gives an empty prefix.
        prefix_.assign(count > 0 ? static_cast<std::size_t>(count) : 0, character);
    } catch (...) {
    }
}

void CTracePrefix::SetPrefix(const wchar_t* text) {
    try {
        if (text == nullptr) {
            prefix_.clear();
        } else {
            prefix_ = text;
        }
    } catch (...) {
    }
}

std::wstring CTracePrefix::GetPrefix() {
    return prefix_;
}

int CTracePrefix::GetContextValue() {
    return context_;
}

} // namespace CvBase

// At depth 2 this prints "..Func" and "..{", then raises the depth to 3, so lines inside and
// nested scopes are indented "..."; file and line are not used.
CFuncTraceContext::CFuncTraceContext(const wchar_t* function, const wchar_t* /*file*/, int /*line*/)
    : CTracePrefix(CvBase::ResqueTrace(), nullptr, 0) {
    if (!IsEnabled()) {
        return;
    }
    try {
        SetIndent(CvBase::TraceDepth.load(), L'.');
        Trace(2, L"%s", function != nullptr ? function : L"");
        Trace(2, L"{");
        entered_ = true;
        SetIndent(++CvBase::TraceDepth, L'.');
    } catch (...) {
    }
}

// Only a scope that counted itself in takes itself out: the trace may have been switched on
// or off (Reload) while it was open.
CFuncTraceContext::~CFuncTraceContext() {
    if (!entered_) {
        return;
    }
    try {
        // The indent drops back to the entry depth before the closing brace, so it lines up with
        // the opening one.
        SetIndent(--CvBase::TraceDepth, L'.');
        Trace(2, L"}");
    } catch (...) {
    }
}

void TraceMessage(unsigned level, const wchar_t* function, const wchar_t* format, ...) {
    CvBase::CCvTrace& trace = CvBase::RescueTrace();
    // The same checks the prefix would make, before anything is built.
    if (!trace.IsEnabled() || !trace.IsLevelEnabled(level)) {
        return;
    }
    // The function name is the prefix, and the trace is known to be on, so the prefix is kept; a
    // null function leaves it empty.
    CvBase::CTracePrefix prefix(trace, function, 0);
    va_list args;
    va_start(args, format);
    prefix.TraceV(level, format, args);
    va_end(args);
}
