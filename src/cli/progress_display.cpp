/*
 * Turns the job's WM_RESCUE_PROGRESS messages into text on a stream. The display keeps the stage,
 * percentage, start time and error between messages. OnMessage updates that state. On a terminal
 * it then redraws one self-overwriting line through Redraw; otherwise it prints a line per change.
 * Tick redraws only when the HH:MM:SS text differs from the last drawn one. Finish closes the
 * line, or prints the total elapsed time.
 */
#include "cli/progress_display.h"

#include "cli/console.h"
#include "platform/wformat.h"
#include "wizard/language_resources.h"
#include "wizard/resource_ids.h"

#include <cstdlib>

namespace cli {
namespace {

// Filled cells are percent * BarWidth / 100, so 50% fills 12 of the 24 cells.
constexpr int BarWidth = 24;

} // namespace

CProgressDisplay::CProgressDisplay(std::FILE* stream, bool terminal)
    : stream(stream), terminal(terminal), startedText(i18n::LoadResourceString(IDS_CLI_STARTED)),
      buildingText(i18n::LoadResourceString(IDS_CLI_STAGE_BUILDING)),
      writingText(i18n::LoadResourceString(IDS_CLI_STAGE_WRITING)),
      progressFormat(i18n::LoadResourceString(IDS_CLI_PROGRESS)),
      elapsedFormat(i18n::LoadResourceString(IDS_ELAPSED)) {}

// Splits the seconds since ProgressStart into hours, minutes and seconds, so 3725 s gives
// 01:02:05. Hours are not wrapped at 24, so 100 hours shows as 100:00:00.
std::wstring CProgressDisplay::Elapsed() const {
    if (!started) {
        return L"00:00:00";
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime)
            .count();
    return platform::wformat(L"%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

LRESULT CProgressDisplay::OnMessage(unsigned message, WPARAM code, LPARAM value) {
    if (message != WM_RESCUE_PROGRESS) {
        return 0;
    }
    switch (code) {
    case ProgressStart:
        started = true;
        startTime = std::chrono::steady_clock::now();
        stage = buildingText;
        if (terminal) {
            Redraw();
        } else {
            PrintLine(stream, startedText);
        }
        break;
    case ProgressPercent: {
        // Only the low byte of the value is read as the percentage.
        const int now = static_cast<int>(value & 0xFF);
        // A negative percent means no percentage has been seen yet. The first one to arrive while
        // the stage is still the building text switches it to the writing text.
        if (percent < 0 && stage == buildingText) {
            stage = writingText;
        }
        // A repeated percentage prints nothing, so non-terminal output gets one line per distinct
        // value.
        if (now != percent) {
            percent = now;
            if (terminal) {
                Redraw();
            } else {
                PrintLine(stream, i18n::FormatResourceText(progressFormat, std::to_wstring(now) + L"%"));
            }
        }
        break;
    }
    case ProgressStage:
        // The value is read as a pointer to wide text and copied into stage; null becomes an empty
        // stage.
        stage = value ? reinterpret_cast<const wchar_t*>(value) : L"";
        if (terminal) {
            Redraw();
        } else {
            PrintLine(stream, stage);
        }
        break;
    case ProgressDone:
        done = true;
        break;
    case ProgressError: {
        // This handler takes ownership of the error text: it copies it and then releases it with
        // free. Null gives an empty error.
        auto* const text = reinterpret_cast<wchar_t*>(value);
        error = text ? std::wstring(text) : std::wstring();
        std::free(text);
        break;
    }
    default:
        break;
    }
    return 0;
}

void CProgressDisplay::Redraw() {
    if (!terminal || !started) {
        return;
    }
    // Remembering the drawn time lets Tick see when the next second has begun.
    lastElapsed = Elapsed();
    // "\r" puts the cursor back at the start so the new line overwrites the old one. The trailing
    // "\x1b[K" erases what remains of a longer earlier line.
    std::wstring line = L"\r" + stage;
    if (percent >= 0) {
        // For 37%: 37 * 24 / 100 = 8 '#' cells and 16 blanks.
        const int filled = percent * BarWidth / 100;
        line += L"  [" + std::wstring(filled, L'#') + std::wstring(BarWidth - filled, L' ') + L"] " +
                platform::wformat(L"%3d%%", percent);
    }
    line += L"  " + i18n::FormatResourceText(elapsedFormat, lastElapsed) + L"\x1b[K";
    Print(stream, line);
}

void CProgressDisplay::Tick() {
    // Redraws at most once per change of the HH:MM:SS text, however often Tick is called.
    if (terminal && started && Elapsed() != lastElapsed) {
        Redraw();
    }
}

void CProgressDisplay::Finish() {
    if (!started) {
        return;
    }
    // On a terminal, a final redraw plus newline lets the result printed next start on its own
    // line. Elsewhere, one line gives the total elapsed time.
    if (terminal) {
        Redraw();
        Print(stream, L"\n");
    } else {
        PrintLine(stream, i18n::FormatResourceText(elapsedFormat, Elapsed()));
    }
}

} // namespace cli
