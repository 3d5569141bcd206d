// Shows the reports of a running job (WM_RESCUE_PROGRESS) the way the progress page does: the
// stage, the percentage of the device write and the elapsed time. On a terminal it is one line
// that rewrites itself; otherwise each change is a line of its own.
#pragma once
#include "recording/write_progress.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace cli {

class CProgressDisplay {
public:
    // Loads every text it shows now, so a missing resource stops the command before the job
    // starts rather than in the middle of a run.
    CProgressDisplay(std::FILE* stream, bool terminal);

    // The receiver's handler; runs on the receiving thread while the job waits.
    LRESULT OnMessage(unsigned message, WPARAM code, LPARAM value);
    // Terminal: brings the elapsed time up to date.
    void Tick();
    // Ends the progress output before the result is printed.
    void Finish();

    bool Done() const { return done; }
    // The description of the error that ended the run, when one did.
    const std::optional<std::wstring>& Error() const { return error; }
    // Elapsed time since ReportStart as HH:MM:SS.
    std::wstring Elapsed() const;

private:
    void Redraw();

    std::FILE* stream;
    bool terminal;
    bool started = false;
    bool done = false;
    std::optional<std::wstring> error;
    std::chrono::steady_clock::time_point startTime;
    std::wstring stage;
    int percent = -1;
    std::wstring lastElapsed;

    const std::wstring startedText;
    const std::wstring buildingText;
    const std::wstring writingText;
    const std::wstring progressFormat;
    const std::wstring elapsedFormat;
};

} // namespace cli
