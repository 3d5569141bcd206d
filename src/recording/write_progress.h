// CWriteProgress: the one channel through which a running rescue job and the device writers
// report to the front end (the wizard's progress page, the command line).
//
// Every report is the message WM_RESCUE_PROGRESS, a code in wParam and a value in lParam,
// delivered synchronously: a report returns only after the receiver has handled it on its
// own thread, which also keeps pointer values valid for the receiver.
//
//   wParam               lParam
//   0 ProgressDone       0
//   1 ProgressError      heap copy (wcsdup) of the error's description; the receiver frees it
//   2 ProgressStart      0
//   7 ProgressPercent    percentage 0..100
//   8 ProgressStage      const wchar_t* to the text of a string resource, valid during the call
#pragma once
#include "base/cv_error.h"
#include "platform/win32.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr unsigned WM_APP = 0x8000;
inline constexpr unsigned WM_RESCUE_PROGRESS = WM_APP + 0x34B; // 0x834B

enum RescueProgressCode : WPARAM {
    ProgressDone = 0,
    ProgressError = 1,
    ProgressStart = 2,
    ProgressPercent = 7,
    ProgressStage = 8,
};

// A numbered resource (string, dialog, image) that no language provides.
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// The receiver of the reports, standing in for the progress page's window.
class IProgressWindow {
public:
    // Runs the receiver's handler for the message on the receiver's thread and returns once it
    // has run, with its result in *result. false: the receiver is gone and nothing was handled.
    virtual bool SendMessage(unsigned message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;

protected:
    ~IProgressWindow() = default;
};

class CWriteProgress {
public:
    // Gives the text of a string resource by number; raises CCvError when there is none.
    using StringLoader = std::function<std::wstring(unsigned id)>;

    // The front end stores its receiver before it starts the job thread. Null: reports go nowhere.
    void SetWindow(IProgressWindow* window) { this->window.store(window); }
    IProgressWindow* GetWindow() const { return window.load(); }
    // How ReportStage finds its texts; set once by the job, process-wide.
    void SetStringLoader(StringLoader value);

    void ReportStart();
    void ReportDone();
    // Sends a heap copy of error.GetDescription(); freed here when no receiver took it.
    void ReportError(CvBase::CCvError& error);
    // `remaining` is not used. Sends done / total as a whole percentage.
    void ReportPercent(std::int32_t done, std::int32_t remaining, std::int32_t total);
    // Raises ERROR_RESOURCE_NAME_NOT_FOUND (or the loader's error) when the text is missing.
    void ReportStage(unsigned id);
    // A description of the current stage; sends nothing.
    void Note(const std::wstring& text);

    // True once ReportDone or ReportError has been sent since the last ReportStart: exactly one
    // of them ends a run, and the job uses this to keep it so.
    bool IsRunFinished() const { return finished.load(); }

    // done / total * 100, truncated; 0 when total is not positive, clamped to 0..100.
    static BYTE Percent(std::int32_t done, std::int32_t total);

private:
    bool Send(WPARAM code, LPARAM value);

    std::atomic<IProgressWindow*> window{nullptr};
    std::mutex loaderLock;
    StringLoader loader;
    std::atomic<bool> finished{false};
};

// The process's reporter, made on first use and kept until exit.
std::shared_ptr<CWriteProgress> GetWriteProgress();
