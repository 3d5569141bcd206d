/*
 * Delivers each report as one synchronous WM_RESCUE_PROGRESS message to the receiver stored in an
 * atomic pointer. ReportStart clears the finished flag, while ReportDone and ReportError set it
 * before sending. The string loader sits behind a mutex and is copied out before it runs, so
 * neither the loader nor the send holds the lock.
 */
#include "recording/write_progress.h"

#include "base/trace.h"

#include <cmath>
#include <cstdlib>
#include <cwchar>

void CWriteProgress::SetStringLoader(StringLoader value) {
    std::lock_guard guard(loaderLock);
    loader = std::move(value);
}

bool CWriteProgress::Send(WPARAM code, LPARAM value) {
    // Loading once keeps the checked pointer and the called pointer the same even if SetWindow
    // runs concurrently.
    IProgressWindow* const target = window.load();
    if (!target) {
        return false;
    }
    LRESULT ignored = 0;
    // The handler's result is not used; the return value only says whether a receiver ran the
    // handler.
    return target->SendMessage(WM_RESCUE_PROGRESS, code, value, &ignored);
}

void CWriteProgress::ReportStart() {
    // The flag changes before the send, so a receiver that reads IsRunFinished inside its handler
    // already sees the new state.
    finished.store(false);
    Send(ProgressStart, 0);
}

void CWriteProgress::ReportDone() {
    finished.store(true);
    Send(ProgressDone, 0);
}

void CWriteProgress::ReportError(CvBase::CCvError& error) {
    finished.store(true);
    wchar_t* const copy = wcsdup(error.GetDescription());
    if (!copy) {
        // Without memory for the copy the receiver still learns that the run failed.
        Send(ProgressError, reinterpret_cast<LPARAM>(L""));
        return;
    }
    // A false return means no handler ran, so ownership of the copy never passed and it is freed
    // here.
    if (!Send(ProgressError, reinterpret_cast<LPARAM>(copy))) {
        std::free(copy);
    }
}

BYTE CWriteProgress::Percent(std::int32_t done, std::int32_t total) {
    if (total <= 0) {
        return 0;
    }
    // For example, done 1 and total 3 give 33.3, sent as 33; done 5 and total 3 are capped to 100.
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    // Catches zero and negative done values.
    if (!(percent > 0.0)) {
        return 0;
    }
    if (percent >= 100.0) {
        return 100;
    }
    return static_cast<BYTE>(static_cast<int>(percent));
}

void CWriteProgress::ReportPercent(std::int32_t done, std::int32_t /*remaining*/, std::int32_t total) {
    Send(ProgressPercent, Percent(done, total));
}

void CWriteProgress::ReportStage(unsigned id) {
    StringLoader current;
    {
        std::lock_guard guard(loaderLock);
        // Copying under the lock and calling outside it lets a slow loader run without blocking
        // SetStringLoader.
        current = loader;
    }
    if (!current) {
        CV_RAISE(ERROR_RESOURCE_NAME_NOT_FOUND, L"CWriteProgress::ReportStage");
    }
    const std::wstring text = current(id);
    // The pointer stays valid because Send returns only after the receiver has handled the
    // message.
    Send(ProgressStage, reinterpret_cast<LPARAM>(text.c_str()));
}

void CWriteProgress::Note(const std::wstring& text) {
    TraceMessage(CvBase::TRACE_INFO, L"CWriteProgress::Note", L"%s", text.c_str());
}

std::shared_ptr<CWriteProgress> GetWriteProgress() {
    // The pointer is allocated once and never deleted, so reports made while the process exits
    // still find a live reporter.
    static const auto* const progress =
        new std::shared_ptr<CWriteProgress>(std::make_shared<CWriteProgress>());
    return *progress;
}
