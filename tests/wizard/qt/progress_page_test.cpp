// The progress page's reaction to each report of the job, and the elapsed time, on a page of
// its own (no sheet, no job thread).
#include "wizard_fixture.h"

#include <cwchar>

namespace wizard_tests {
namespace {

// Each test gets a fresh CProgressPP built on its own, so each report goes straight to
// OnProgressMessage with no sheet or job thread around it.
class ProgressPageTest : public ::testing::Test {
protected:
    // With no device in the context, a Done report takes the image-file branch, and its result
    // text names the path set here.
    void SetUp() override {
        const auto context = GetContext();
        context->SetDevice(nullptr);
        context->SetImagePath(L"/srv/images/rescue.iso");
    }

    // The tests expect the page to answer 0 to each report code, and they check this where the
    // return matters.
    LRESULT Report(WPARAM code, LPARAM value = 0) { return page.OnProgressMessage(code, value); }
    LRESULT ReportError(const wchar_t* description) {
        // The job hands over a heap copy that the page frees.
        return Report(ProgressError, reinterpret_cast<LPARAM>(::wcsdup(description)));
    }
    // ControlAs looks a control up by its resource id and returns it as T, which is QWidget when
    // no type is given.
    template <class T = QWidget> T* Control(unsigned id) { return page.ControlAs<T>(id); }
    // Reads the active WindowText colour, which is the colour the tests use to judge whether a
    // control is drawn in red.
    QColor TextColour(unsigned id) {
        return Control(id)->palette().color(QPalette::Active, QPalette::WindowText);
    }

    CProgressPP page;
};

// A device the context can hold, so that Done takes the device branch; its Write does nothing.
class FakeDevice final : public CRecordingDevice {
public:
    FakeDevice() : CRecordingDevice(UsbDrive, L"/dev/sdc (Stick)") {}
    void Write() override {}
};

TEST_F(ProgressPageTest, StartHidesTheResultAndStartsTheElapsedTime) {
    // The result is shown first, so the test sees Start hide it rather than finding a label that
    // was never visible.
    Control(IDC_RESULT)->show();
    EXPECT_EQ(Report(ProgressStart), 0);
    EXPECT_FALSE(Shown(Control(IDC_RESULT)));
    EXPECT_TRUE(page.IsTimerActive());
}

TEST_F(ProgressPageTest, PercentMovesTheBarWithinZeroToHundred) {
    auto* bar = Control<QProgressBar>(IDC_PROGRESS_BAR);
    // Each pair is a reported value and the bar value expected for it; 180 shows that values above
    // 100 stop at 100.
    const std::pair<LPARAM, int> cases[] = {{42, 42}, {0, 0}, {100, 100}, {180, 100}, {0x132, 50}};
    for (const auto& [value, shown] : cases) {
        EXPECT_EQ(Report(ProgressPercent, value), 0);
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 100);
        EXPECT_EQ(bar->value(), shown) << "value " << value;
    }
}

TEST_F(ProgressPageTest, StageShowsTheTextItIsGiven) {
    const wchar_t text[] = L"Writing the disc...";
    Report(ProgressStage, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(Control<QLabel>(IDC_STAGE)->text(), QStringLiteral("Writing the disc..."));
}

TEST_F(ProgressPageTest, OtherCodesChangeNothing) {
    Report(ProgressPercent, 30);
    // None of these codes is one of the page's reports, so after 30 is shown each one must leave
    // the bar, the stage and both marks as they were.
    for (const WPARAM code : {3, 4, 5, 6, 9, 0x834B}) {
        EXPECT_EQ(Report(code, 77), 0);
    }
    EXPECT_EQ(Control<QProgressBar>(IDC_PROGRESS_BAR)->value(), 30);
    EXPECT_TRUE(Control<QLabel>(IDC_STAGE)->text().isEmpty());
    EXPECT_FALSE(Shown(Control(IDC_SUCCESS_MARK)));
    EXPECT_FALSE(Shown(Control(IDC_FAILURE_MARK)));
}

TEST_F(ProgressPageTest, ErrorShowsTheDescriptionInRedWithTheFailureMark) {
    // The colour is read before any report, so the later comparison proves that the error changed
    // it to red.
    const QColor normal = TextColour(IDC_RESULT);
    Report(ProgressStart);
    ReportError(L"The disk is full.");
    EXPECT_EQ(Control<QLabel>(IDC_RESULT)->text(), Text(IDS_FAILED, L"The disk is full."));
    EXPECT_TRUE(Shown(Control(IDC_RESULT)));
    EXPECT_EQ(TextColour(IDC_RESULT), QColor(Qt::red));
    EXPECT_NE(normal, QColor(Qt::red));
    EXPECT_TRUE(Shown(Control(IDC_FAILURE_MARK)));
    EXPECT_FALSE(Shown(Control(IDC_SUCCESS_MARK)));
    EXPECT_FALSE(page.IsTimerActive()) << "the elapsed time stops";
    // After a failure the progress controls are hidden, and only the result and the failure mark
    // remain.
    for (const unsigned id : {IDC_ELAPSED, IDC_PROGRESS_BAR, IDC_STAGE, IDC_WAIT_TEXT, IDC_TARGET}) {
        EXPECT_FALSE(Shown(Control(id))) << id;
    }
}

TEST_F(ProgressPageTest, DoneForAnImageFileShowsItsPathWithTheSuccessMark) {
    // An error from an earlier run comes first, so the test also checks that a later Start and
    // Done undo its red text and failure mark.
    ReportError(L"first run failed");
    Report(ProgressStart);
    Report(ProgressDone);
    EXPECT_EQ(Control<QLabel>(IDC_RESULT)->text(), Text(IDS_DONE_FILE, L"/srv/images/rescue.iso"));
    EXPECT_NE(TextColour(IDC_RESULT), QColor(Qt::red)) << "a success is not drawn in red";
    EXPECT_FALSE(page.IsRedControl(IDC_RESULT));
    EXPECT_TRUE(Shown(Control(IDC_SUCCESS_MARK)));
    EXPECT_FALSE(Shown(Control(IDC_FAILURE_MARK)));
}

TEST_F(ProgressPageTest, DoneForADeviceShowsTheDeviceText) {
    GetContext()->SetDevice(std::make_shared<FakeDevice>());
    Report(ProgressStart);
    Report(ProgressDone);
    EXPECT_EQ(Control<QLabel>(IDC_RESULT)->text(), Text(IDS_DONE_DEVICE));
    EXPECT_TRUE(Shown(Control(IDC_SUCCESS_MARK)));
    // The device is set back to none, so anything reading the context afterwards finds the same
    // state that SetUp sets.
    GetContext()->SetDevice(nullptr);
}

TEST_F(ProgressPageTest, ElapsedTimeCountsFromTheStart) {
    // The fake clock starts far from zero, so a page that showed the clock itself instead of the
    // time since Start would fail.
    auto clock = std::chrono::steady_clock::time_point() + std::chrono::hours(500);
    page.SetClock([&] { return clock; });
    Report(ProgressStart);
    // 3725 s is 1 h 2 min 5 s, which shows as 01:02:05; 3599 s stays under an hour and shows as
    // 00:59:59.
    const std::pair<std::chrono::seconds, const wchar_t*> cases[] = {
        {std::chrono::seconds(1), L"00:00:01"},
        {std::chrono::seconds(3725), L"01:02:05"},
        {std::chrono::seconds(59 * 60 + 59), L"00:59:59"},
    };
    const auto start = clock;
    for (const auto& [elapsed, shown] : cases) {
        clock = start + elapsed;
        // OnTimer is called by hand rather than by waiting for the page's timer, and it reads the
        // clock value set just before.
        page.OnTimer();
        EXPECT_EQ(Control<QLabel>(IDC_ELAPSED)->text(), Text(IDS_ELAPSED, shown));
    }
}

} // namespace
} // namespace wizard_tests
