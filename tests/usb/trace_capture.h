// The program's trace switched on into a log file of a temporary folder for one test.
#pragma once
#include "sysfs_fixture.h"

#include <optional>
#include <string>

namespace usbtest {

class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Everything written by TraceMessage so far.
    std::string Text() const;
    // How often `text` occurs in it.
    int Count(const std::string& text) const;

private:
    void WriteRegistry(unsigned enableMask);

    TempDir dir_;
    std::optional<std::string> oldRegistry_;
};

} // namespace usbtest
