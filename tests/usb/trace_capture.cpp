/*
 * Turns on the program's trace for one test: CORVANE_REGISTRY is pointed at a registry-format file
 * in a temporary folder, that file enables tracing into the folder's logs directory, and both
 * trace objects are reloaded. Text reads CvRescue.log back from that folder, and Count counts
 * matches in it. Destruction writes a mask of 0, restores or removes the variable, and reloads the
 * trace again.
 */
#include "trace_capture.h"

#include "base/trace.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace usbtest {

TraceCapture::TraceCapture() {
    // An optional keeps an unset variable apart from an empty one, so the destructor can remove
    // the variable instead of setting it empty.
    if (const char* old = std::getenv("CORVANE_REGISTRY"))
        oldRegistry_ = old;
    setenv("CORVANE_REGISTRY", (dir_.path() / "registry.reg").c_str(), 1);
    WriteRegistry(0x1F);
}

TraceCapture::~TraceCapture() {
    WriteRegistry(0);
    if (oldRegistry_)
        setenv("CORVANE_REGISTRY", oldRegistry_->c_str(), 1);
    else
        unsetenv("CORVANE_REGISTRY");
    CvBase::RescueTrace().Reload();
    CvBase::ResqueTrace().Reload();
}

void TraceCapture::WriteRegistry(unsigned enableMask) {
    char values[128];
    std::snprintf(values, sizeof values, "\"EnableMask\"=dword:%08x\r\n\"ParamsMask\"=dword:00000001\r\n",
                  enableMask);
    std::string folder;
    // A backslash goes before each backslash or quote, as a quoted .reg string value needs.
    for (char c : (dir_.path() / "logs").string()) {
        if (c == '\\' || c == '"')
            folder += '\\';
        folder += c;
    }
    WriteFile(dir_.path() / "registry.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\CvTrace\\Trace]\r\n" +
                  std::string(values) + "\"TracePath\"=\"" + folder + "\"\r\n");
    CvBase::RescueTrace().Reload();
    CvBase::ResqueTrace().Reload();
}

std::string TraceCapture::Text() const {
    std::ifstream in(dir_.path() / "logs" / "CvRescue.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int TraceCapture::Count(const std::string& text) const {
    const std::string all = Text();
    int count = 0;
    // The search resumes after each match, so matches never overlap: "aa" occurs once in "aaa".
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++count;
    return count;
}

} // namespace usbtest
