// CProgressPP: the second page (dialog 108). Becoming active starts the rescue job on its own
// thread; from then on the page shows what the job reports (WM_RESCUE_PROGRESS, handled on the
// page's thread while the job thread waits) and the elapsed time, and at the end the result.
//
// Controls: 1002 wait text, 1007 progress bar, 1008 stage text, 1009 elapsed time, 1010 result,
// 1015 target device, 1016 success mark, 1017 failure mark.
#pragma once
#include "recording/write_progress.h"
#include "wizard/qt/base_page.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

class CProgressPP : public CBasePP, public IProgressWindow {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit CProgressPP(QWidget* parent = nullptr);
    // Waits for a running job thread (handling its reports meanwhile): a device write is never
    // cut off.
    ~CProgressPP() override;

    bool OnInitDialog() override;
    // Resets the page for a run, then starts the job thread.
    bool OnSetActive() override;
    int OnWizardBack() override;
    bool OnWizardFinish() override;
    int nextId() const override { return -1; }

    void UpdateWizardButtons();
    // One report of the job; always 0. On the page's thread.
    LRESULT OnProgressMessage(WPARAM code, LPARAM value);
    // Shows the time since ReportStart in 1009.
    void OnTimer();
    void FinishRun(bool success);

    // From the job thread's start until FinishRun.
    bool IsRunInProgress() const { return runInProgress; }
    // While the job thread has not returned.
    bool IsJobThreadRunning() const { return jobThreadRunning.load(); }
    // Handles the page's events until the job thread has returned, then joins it.
    void WaitForJobThread();

    // Called on the page's thread each time a job thread has returned.
    void SetJobEndedCallback(std::function<void()> callback) { jobEnded = std::move(callback); }
    // Where the elapsed time is measured from; tests set their own.
    void SetClock(Clock clock) { now = std::move(clock); }
    bool IsTimerActive() const { return timer.isActive(); }

    // IProgressWindow: runs OnProgressMessage on the page's thread and returns its result.
    bool SendMessage(unsigned message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

private:
    void BuildControls();
    void StartJobThread();
    void OnJobThreadEnded(unsigned run);

    QTimer timer;
    std::chrono::steady_clock::time_point startTime{};
    Clock now = [] { return std::chrono::steady_clock::now(); };
    bool runInProgress = false;
    std::atomic<bool> jobThreadRunning{false};
    std::thread jobThread;
    unsigned runNumber = 0;
    std::function<void()> jobEnded;
};
