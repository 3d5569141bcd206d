// Trace settings written as a registry file, a log folder per test, and the debugger output
// captured.
#pragma once
#include "base_test_support.h"

#include "base/trace.h"
#include "base/trace_impl.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace basetest {

inline std::string Dword(const char* name, unsigned value) {
    char line[96];
    std::snprintf(line, sizeof(line), "\"%s\"=dword:%08x\r\n", name, value);
    return line;
}

inline std::string String(const char* name, const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
        }
        escaped += c;
    }
    return "\"" + std::string(name) + "\"=\"" + escaped + "\"\r\n";
}

inline const std::string kTraceKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace";

// The key with `values`, and the subkey `subkey` with `sub_values` when a subkey is named.
inline std::string TraceRegistry(const std::string& values, const std::string& subkey = "",
                                 const std::string& sub_values = "") {
    std::string body = "[" + kTraceKey + "]\r\n" + values + "\r\n";
    if (!subkey.empty()) {
        body += "[" + kTraceKey + "\\" + subkey + "]\r\n" + sub_values + "\r\n";
    }
    return body;
}

// Lines the trace passed to the debugger-output channels.
struct DebugCapture {
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<std::string>& Exported() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::vector<std::string>& System() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Clear() {
        std::lock_guard guard(Lock());
        Exported().clear();
        System().clear();
    }
};

// Every test gets its own log folder (as "TracePath") and a registry file; the debugger output
// is captured instead of going to syslog.
class TraceTest : public ::testing::Test {
protected:
    TraceTest() : registry_("") {
        DebugCapture::Clear();
        previous_ = CvBase::SetOutputDebugStringReceiver([](const char* text) {
            std::lock_guard guard(DebugCapture::Lock());
            DebugCapture::System().push_back(text);
        });
    }
    ~TraceTest() override { CvBase::SetOutputDebugStringReceiver(previous_); }

    std::string Folder() const { return logs_.str(); }
    // Key values with "TracePath" set to this test's folder.
    void Configure(const std::string& values, const std::string& subkey = "",
                   const std::string& sub_values = "") {
        registry_.Write(TraceRegistry(values + String("TracePath", Folder()), subkey, sub_values));
    }
    std::string Log(const std::string& name) const { return ReadFile(logs_.path() / name); }

    TempDir logs_;
    ScopedRegistry registry_;
    CvBase::DebugTextReceiver previous_ = nullptr;
};

} // namespace basetest
