/*
 * Runs the rescue job on a worker thread and shows its reports on the page. OnSetActive resets the
 * controls, registers the page as the write-progress window and calls StartJobThread. The job then
 * reports through SendMessage from its own thread, which runs OnProgressMessage on the page's
 * thread and blocks the job until it returns. ProgressStart starts the one-second timer behind
 * OnTimer, and ProgressDone or ProgressError end the run through FinishRun, which swaps the
 * running controls for the result and the final buttons. Each run gets a number, so a late end
 * notice from an older thread is ignored, and WaitForJobThread keeps handling events while it
 * waits.
 */
#include "wizard/qt/progress_page.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "platform/last_error.h"
#include "recording/job_context.h"
#include "wizard/product_language.h"
#include "wizard/qt/wizard_sheet.h"
#include "wizard/rescue_job.h"
#include "wizard/resource_ids.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace {

// A numbered text, or (when the language files lack it) the argument alone: a result must
// never be lost for want of its frame.
QString Text(unsigned id, const std::wstring* argument = nullptr) {
    // With an argument, the numbered text is formatted around it (for example IDS_FAILED around an
    // error description); without one, the text is loaded as it is.
    try {
        return ToQString(argument ? i18n::FormatResourceString(id, *argument) : i18n::LoadResourceString(id));
    } catch (CvBase::CCvError& error) {
        TraceMessage(CvBase::TRACE_ERROR, L"CProgressPP", L"%s", error.GetDump());
        return argument ? ToQString(*argument) : QString();
    }
}

// Turns a label into a large result mark: double the point size, bold, coloured through the
// palette's WindowText role, and aligned top-centre so it sits beside the first line of the result
// text.
QLabel* Mark(QLabel* label, const QColor& color) {
    QFont font = label->font();
    font.setPointSize(font.pointSize() * 2);
    font.setBold(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    return label;
}

} // namespace

CProgressPP::CProgressPP(QWidget* parent) : CBasePP(IDD_PROGRESS, parent) {
    BuildControls();
    // OnTimer runs once a second, but only from ProgressStart on; the timer is not started here.
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, [this] { OnTimer(); });
}

CProgressPP::~CProgressPP() {
    timer.stop();
    // Collecting the thread first matters, because the job thread captures this page and reports
    // through it until it returns.
    WaitForJobThread();
    // Unregisters only while the progress object still points at this page, so a window registered
    // later is left alone.
    const auto progress = GetWriteProgress();
    if (progress->GetWindow() == this) {
        progress->SetWindow(nullptr);
    }
}

void CProgressPP::BuildControls() {
    auto* wait = MakeControl<QLabel>(IDC_WAIT_TEXT);
    wait->setText(DialogText(IDC_WAIT_TEXT));
    wait->setWordWrap(true);
    auto* target = MakeControl<QLabel>(IDC_TARGET);
    auto* stage = MakeControl<QLabel>(IDC_STAGE);
    auto* bar = MakeControl<QProgressBar>(IDC_PROGRESS_BAR);
    bar->setRange(0, 100);
    bar->setValue(0);
    auto* elapsed = MakeControl<QLabel>(IDC_ELAPSED);
    auto* result = MakeControl<QLabel>(IDC_RESULT);
    result->setWordWrap(true);
    result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* success = Mark(MakeControl<QLabel>(IDC_SUCCESS_MARK), QColor(0, 128, 0));
    success->setText(DialogText(IDC_SUCCESS_MARK));
    auto* failure = Mark(MakeControl<QLabel>(IDC_FAILURE_MARK), QColor(200, 0, 0));
    failure->setText(DialogText(IDC_FAILURE_MARK));
    // The result and both marks stay hidden until FinishRun shows them.
    for (QWidget* hidden : std::initializer_list<QWidget*>{result, success, failure}) {
        hidden->hide();
    }

    auto* resultRow = new QHBoxLayout;
    resultRow->addWidget(success);
    resultRow->addWidget(failure);
    // Only the result text gets stretch, so the marks keep their natural width beside it.
    resultRow->addWidget(result, 1);

    auto* page = new QVBoxLayout(this);
    page->addWidget(wait);
    page->addWidget(target);
    page->addSpacing(8);
    page->addWidget(stage);
    page->addWidget(bar);
    page->addWidget(elapsed);
    page->addLayout(resultRow);
    page->addStretch(1);
}

bool CProgressPP::OnInitDialog() {
    CFuncTraceContext trace(L"CProgressPP::OnInitDialog", CV_WFILE, __LINE__);
    return true;
}

void CProgressPP::UpdateWizardButtons() {
    CFuncTraceContext trace(L"CProgressPP::UpdateWizardButtons", CV_WFILE, __LINE__);
    if (CWizard* sheet = GetSheet()) {
        // During a run, Finish is shown but disabled and Cancel is hidden, so the wizard offers no
        // way out until FinishRun sets the buttons.
        sheet->SetWizardButtons(PSWIZB_DISABLEDFINISH);
        sheet->ShowWizardButtons(0, PSWIZB_CANCEL);
    }
}

bool CProgressPP::OnSetActive() {
    UpdateWizardButtons();

    // Every run starts from the running layout, also after a finished one hid parts of it.
    for (const unsigned id : {IDC_WAIT_TEXT, IDC_PROGRESS_BAR, IDC_STAGE, IDC_ELAPSED}) {
        ShowControl(id, true);
    }
    for (const unsigned id : {IDC_RESULT, IDC_SUCCESS_MARK, IDC_FAILURE_MARK}) {
        ShowControl(id, false);
    }
    ControlAs<QProgressBar>(IDC_PROGRESS_BAR)->setValue(0);
    ControlAs<QLabel>(IDC_STAGE)->clear();
    ControlAs<QLabel>(IDC_ELAPSED)->clear();

    // No device means an image-file run, which has no target line to show.
    const auto device = GetContext()->GetDevice();
    if (!device) {
        ShowControl(IDC_TARGET, false);
    } else {
        const std::wstring name = device->GetName();
        ControlAs<QLabel>(IDC_TARGET)->setText(Text(IDS_TARGET, &name));
        ShowControl(IDC_TARGET, true);
    }

    // Registered before the thread starts, so the job's first report already finds this page.
    GetWriteProgress()->SetWindow(this);
    StartJobThread();
    return true;
}

void CProgressPP::StartJobThread() {
    // A previous job thread is past its last report once its run has ended; collect it.
    WaitForJobThread();
    // Both flags are set before the thread exists, because the thread clears jobThreadRunning
    // itself when it returns; the run number it captures identifies its end notice.
    runInProgress = true;
    jobThreadRunning = true;
    const unsigned run = ++runNumber;
    try {
        jobThread = std::thread([this, run] {
            {
                // The stage texts the job loads follow the product language, as the page does.
                const i18n::CPrefferedProductLanguages<TLMErrorHandler> languages(GetProductLanguage());
                RunRescueJob();
            }
            // The end notice is queued before the flag is cleared, so OnJobThreadEnded may still
            // see the flag set and leave the join to a later WaitForJobThread.
            QMetaObject::invokeMethod(
                this, [this, run] { OnJobThreadEnded(run); }, Qt::QueuedConnection);
            jobThreadRunning = false;
        });
    } catch (const std::system_error& error) {
        // std::thread raises std::system_error when no thread can be started; its errno value
        // becomes a Win32 code for the message, and the run ends as failed at once.
        jobThreadRunning = false;
        const std::wstring description =
            CvBase::FormatErrorMessage(platform::win32_from_errno(error.code().value()));
        ControlAs<QLabel>(IDC_RESULT)->setText(Text(IDS_FAILED, &description));
        FinishRun(false);
    }
}

void CProgressPP::OnJobThreadEnded(unsigned run) {
    // Only the newest run counts; for example, a notice for run 2 that arrives after run 3 has
    // started is dropped here.
    if (run != runNumber) {
        return; // an earlier run's thread, collected when the next run started
    }
    // Joins only after the thread has cleared its flag, so the join never waits for a thread that
    // is still running.
    if (!jobThreadRunning && jobThread.joinable()) {
        jobThread.join();
    }
    if (runInProgress) {
        // The job always ends a run with a report; should one ever be missing, the user must
        // still be able to leave.
        const std::wstring description = CvBase::FormatErrorMessage(static_cast<DWORD>(E_FAIL));
        ControlAs<QLabel>(IDC_RESULT)->setText(Text(IDS_FAILED, &description));
        FinishRun(false);
    }
    // The callback runs last, after the run has been settled one way or the other.
    if (jobEnded) {
        jobEnded();
    }
}

void CProgressPP::WaitForJobThread() {
    // Waiting here without handling events would deadlock: the job can be blocked in SendMessage
    // until this thread runs the queued call, so processEvents runs it for up to 50 ms, and the
    // short sleep keeps the loop from spinning.
    while (jobThreadRunning) {
        // The job may be waiting for this thread to take one of its reports.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (jobThreadRunning) {
            QThread::msleep(5);
        }
    }
    if (jobThread.joinable()) {
        jobThread.join();
    }
}

// Only WM_RESCUE_PROGRESS is handled; any other message returns true with result 0. On the page's
// thread the handler runs directly, since a blocking queued call to one's own thread cannot
// complete; from another thread the caller waits, which is why `value` can be captured by
// reference. False means the call could not be queued.
bool CProgressPP::SendMessage(unsigned message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    LRESULT value = 0;
    if (message == WM_RESCUE_PROGRESS) {
        if (QThread::currentThread() == thread()) {
            value = OnProgressMessage(wParam, lParam);
        } else if (!QMetaObject::invokeMethod(
                       this, [&] { value = OnProgressMessage(wParam, lParam); },
                       Qt::BlockingQueuedConnection)) {
            return false;
        }
    }
    if (result) {
        *result = value;
    }
    return true;
}

LRESULT CProgressPP::OnProgressMessage(WPARAM code, LPARAM value) {
    switch (code) {
    case ProgressDone:
        FinishRun(true);
        break;
    case ProgressError: {
        // The job hands over a malloc'd description that the page owns: it is copied into the
        // label and then freed. Null gives an empty description.
        auto* description = reinterpret_cast<wchar_t*>(value);
        const std::wstring text = description ? description : L"";
        ControlAs<QLabel>(IDC_RESULT)->setText(Text(IDS_FAILED, &text));
        FinishRun(false);
        std::free(description);
        break;
    }
    case ProgressStart:
        timer.start();
        startTime = now();
        // Hides any result still shown from an earlier report.
        ShowControl(IDC_RESULT, false);
        break;
    case ProgressPercent: {
        auto* bar = ControlAs<QProgressBar>(IDC_PROGRESS_BAR);
        // The range is set again on each report, and only the low byte of value is used: for
        // example, 0x1C8 gives 200, which is shown as 100.
        bar->setRange(0, 100);
        // The bar ignores values outside its range instead of clamping them.
        bar->setValue(std::clamp(static_cast<int>(value & 0xFF), 0, 100));
        break;
    }
    case ProgressStage: {
        // Unlike ProgressError's text, this pointer is only read and copied into the label, not
        // freed here.
        const auto* text = reinterpret_cast<const wchar_t*>(value);
        ControlAs<QLabel>(IDC_STAGE)->setText(text ? ToQString(text) : QString());
        break;
    }
    default:
        break;
    }
    return 0;
}

void CProgressPP::OnTimer() {
    // For example, 3725 seconds gives "01:02:05". A negative difference, such as a test clock set
    // behind startTime, is shown as 00:00:00.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - startTime).count();
    const long long total = std::max<long long>(seconds, 0);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", (total / 3600) % 24, (total / 60) % 60,
                  total % 60);
    // The clock holds ASCII digits only, so widening it byte by byte keeps the text.
    const std::wstring elapsed(clock, clock + std::char_traits<char>::length(clock));
    ControlAs<QLabel>(IDC_ELAPSED)->setText(Text(IDS_ELAPSED, &elapsed));
}

void CProgressPP::FinishRun(bool success) {
    CWizard* sheet = GetSheet();
    if (sheet) {
        // Finish is enabled first; the final set of buttons is applied at the end.
        sheet->SetWizardButtons(PSWIZB_FINISH);
    }
    timer.stop();
    for (const unsigned id : {IDC_ELAPSED, IDC_PROGRESS_BAR, IDC_STAGE, IDC_WAIT_TEXT, IDC_TARGET}) {
        ShowControl(id, false);
    }

    unsigned buttons = PSWIZB_FINISH;
    if (success) {
        const auto context = GetContext();
        if (context->GetDevice()) {
            // A device write has no path to name; a file run names the image path from the job
            // context.
            ControlAs<QLabel>(IDC_RESULT)->setText(Text(IDS_DONE_DEVICE));
        } else {
            const std::wstring path = context->GetImagePath();
            ControlAs<QLabel>(IDC_RESULT)->setText(Text(IDS_DONE_FILE, &path));
        }
        ClearRedControls();
    } else {
        // A failure also offers Back, which OnWizardBack turns into the settings page, and marks
        // the result red.
        buttons = PSWIZB_BACK | PSWIZB_FINISH;
        AddRedControl(IDC_RESULT);
    }

    ShowControl(IDC_RESULT, true);
    ShowControl(IDC_SUCCESS_MARK, success);
    ShowControl(IDC_FAILURE_MARK, !success);
    // Clearing this here makes OnJobThreadEnded skip its fallback failure report after a normal
    // end.
    runInProgress = false;
    if (sheet) {
        sheet->SetWizardButtons(buttons);
        sheet->SetButtonText(PSWIZB_FINISH, Text(IDS_FINISH));
    }
}

// Back is enabled only after a failed run, so the user can change the settings and start again.
int CProgressPP::OnWizardBack() {
    return IDD_SETTINGS;
}

bool CProgressPP::OnWizardFinish() {
    CFuncTraceContext trace(L"CProgressPP::OnWizardFinish", CV_WFILE, __LINE__);
    return true;
}
