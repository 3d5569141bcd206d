// Runs through both pages with the substitute image builders: the job on its own thread, its
// reports reaching the progress page while it waits, the sheet's buttons in each state, a
// failure with Back and a second run, and closing the wizard while a job runs.
#include "wizard_fixture.h"

#include <filesystem>

namespace wizard_tests {
namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// Helpers for a run into an image file and for the button layout a finished run leaves on the
// sheet.
class WizardRunTest : public WizardTest {
protected:
    // A UEFI image with configuration into the folder "out".
    void StartImageFileRun(const std::string& config = "machine.deri") {
        // The configuration goes into the fixture's private folder, and "out" is created so the
        // run has an existing folder for rescue.iso.
        WriteFile(dir / config, UefiConfig());
        std::filesystem::create_directories(dir / "out");
        // ChooseKind reaches the kind with arrow keys, as a user would, and ClickNext settles the
        // posted button changes afterwards.
        ChooseKind(UefiImage);
        ChooseFileTarget(dir / "out");
        SetConfig(dir / config);
        ClickNext();
    }
    // After a run ends only an enabled Finish remains. The tests pass true for `back` after failed
    // runs, where Back stays enabled, and false after successful ones.
    void ExpectFinishedButtons(bool back) {
        // The sheet's button changes arrive as posted events, so they are handled before any
        // button is read.
        Settle();
        EXPECT_TRUE(Button(QWizard::FinishButton)->isVisible());
        EXPECT_TRUE(Button(QWizard::FinishButton)->isEnabled());
        EXPECT_EQ(Button(QWizard::FinishButton)->text(), Text(IDS_FINISH));
        EXPECT_FALSE(Button(QWizard::NextButton)->isVisible());
        EXPECT_FALSE(Button(QWizard::CancelButton)->isVisible());
        EXPECT_EQ(Button(QWizard::BackButton)->isEnabled(), back);
    }
};

TEST_F(WizardRunTest, ImageFileRunEndsWithTheImageAndItsPath) {
    Show();
    StartImageFileRun();
    // This is checked right after Next, before waiting, so the sheet has already switched while
    // the job is still running.
    EXPECT_EQ(wizard->currentId(), static_cast<int>(IDD_PROGRESS));
    // SetUp cleared the context's device and Show got no devices, so an image-file run has no
    // target line to show.
    EXPECT_FALSE(Shown(ProgressControl(IDC_TARGET))) << "no device line for an image file";
    // WaitForRunEnd waits for both the run flag and the job thread. ASSERT stops the test on
    // timeout instead of reading a half-written file.
    ASSERT_TRUE(WaitForRunEnd());
    Settle();

    // The substitute image encodes its form, its kind and its configuration path, so a match shows
    // that the path typed on the settings page reached the builder.
    EXPECT_EQ(ReadFile(dir / "out/rescue.iso"),
              substitutes::ExpectedImage("ISO", UefiImage, platform::from_utf8(dir / "machine.deri")));
    EXPECT_EQ(ResultText(), Text(IDS_DONE_FILE, platform::from_utf8(dir / "out/rescue.iso")));
    EXPECT_TRUE(Shown(ProgressControl(IDC_SUCCESS_MARK)));
    EXPECT_FALSE(Shown(ProgressControl(IDC_FAILURE_MARK)));
    ExpectFinishedButtons(false);
    // A clean run raises no message box at all.
    EXPECT_TRUE(answers.boxes.empty());

    // Finish closes the dialog with Accepted.
    QTest::mouseClick(Button(QWizard::FinishButton), Qt::LeftButton);
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
}

TEST_F(WizardRunTest, ReportsReachThePageWhileTheJobWaits) {
    const auto gate = Gate(L"/dev/sdd (Gate stick)");
    Show({gate});
    ChooseKind(UefiImageNoConfig);
    ClickNext();
    // The gate device reports its percent and stage before it sets Waiting. Once Waiting holds,
    // both reports were sent, and Settle lets the page apply them.
    ASSERT_TRUE(WaitUntil([&] { return gate->Waiting(); }));
    Settle();

    // Running: everything disabled, Finish shown disabled, no Cancel.
    EXPECT_TRUE(Progress().IsRunInProgress());
    EXPECT_TRUE(Button(QWizard::FinishButton)->isVisible());
    EXPECT_FALSE(Button(QWizard::FinishButton)->isEnabled());
    EXPECT_FALSE(Button(QWizard::NextButton)->isVisible());
    EXPECT_FALSE(Button(QWizard::BackButton)->isEnabled());
    EXPECT_FALSE(Button(QWizard::CancelButton)->isVisible());
    EXPECT_TRUE(Progress().IsTimerActive());

    EXPECT_EQ(ProgressControl<QLabel>(IDC_TARGET)->text(), Text(IDS_TARGET, L"/dev/sdd (Gate stick)"));
    EXPECT_TRUE(Shown(ProgressControl(IDC_TARGET)));
    // 40 is CGateDevice's default percent, reported in the range 0 to 100.
    EXPECT_EQ(ProgressControl<QProgressBar>(IDC_PROGRESS_BAR)->value(), 40);
    // The job changed its buffer right after the send returned; the page had taken the text.
    EXPECT_EQ(ProgressControl<QLabel>(IDC_STAGE)->text(), QStringLiteral("stage one"));
    EXPECT_FALSE(Shown(ProgressControl(IDC_RESULT)));

    // failCode is 0, so opening the gate lets Write end with ReportDone.
    gate->Open();
    ASSERT_TRUE(WaitForRunEnd());
    EXPECT_EQ(ResultText(), Text(IDS_DONE_DEVICE));
    EXPECT_TRUE(Shown(ProgressControl(IDC_SUCCESS_MARK)));
    ExpectFinishedButtons(false);
    // A USB drive gets the bare FAT volume, built in the private temporary folder.
    EXPECT_EQ(ReadFile(platform::to_utf8(GetContext()->GetImagePath())),
              substitutes::ExpectedImage("FAT", UefiImageNoConfig, L""));
}

TEST_F(WizardRunTest, FailedRunOffersBackAndTheSameConfigurationIsRefusedThen) {
    // The build outcome is global state of the substitute builders. SetUp and TearDown put it back
    // to Succeed, so this failure stays within this test.
    substitutes::SetBuildOutcome(substitutes::BuildOutcome::Fail, ERROR_DISK_FULL);
    Show();
    StartImageFileRun("first.deri");
    ASSERT_TRUE(WaitForRunEnd());
    Settle();
    // The failure text carries the system description of ERROR_DISK_FULL.
    EXPECT_EQ(ResultText(), Text(IDS_FAILED, CvBase::FormatErrorMessage(ERROR_DISK_FULL)));
    EXPECT_EQ(ProgressControl(IDC_RESULT)->palette().color(QPalette::Active, QPalette::WindowText),
              QColor(Qt::red));
    EXPECT_TRUE(Shown(ProgressControl(IDC_FAILURE_MARK)));
    EXPECT_FALSE(Shown(ProgressControl(IDC_SUCCESS_MARK)));
    // The timer that was active while running is stopped once the run has failed.
    EXPECT_FALSE(Progress().IsTimerActive());
    ExpectFinishedButtons(true);
    EXPECT_TRUE(Button(QWizard::BackButton)->isVisible());

    QTest::mouseClick(Button(QWizard::BackButton), Qt::LeftButton);
    Settle();
    ASSERT_EQ(wizard->currentId(), static_cast<int>(IDD_SETTINGS));
    // Back keeps the settings page's edits. The text is compared as a std::string because that is
    // what dir / "first.deri" yields.
    EXPECT_EQ(SettingsControl<QLineEdit>(IDC_CONFIG_FILE)->text().toStdString(), dir / "first.deri")
        << "the page is as the user left it";
    EXPECT_TRUE(Button(QWizard::CancelButton)->isVisible());
    EXPECT_TRUE(Button(QWizard::NextButton)->isVisible());

    // The builder of the kind already holds that file.
    substitutes::SetBuildOutcome(substitutes::BuildOutcome::Succeed);
    // Builds succeed again, yet Next is refused with exactly one message box and the sheet stays
    // on the settings page.
    ClickNext();
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].text, Text(IDS_CONFIG_REFUSED));
    EXPECT_EQ(wizard->currentId(), static_cast<int>(IDD_SETTINGS));

    // Another kind with its own builder starts a second run on the same page.
    ChooseKind(UefiImageNoConfig);
    // Folder and configuration path are left from the first run; only the kind changed. The second
    // run goes to the same progress page.
    ClickNext();
    ASSERT_EQ(wizard->currentId(), static_cast<int>(IDD_PROGRESS));
    ASSERT_TRUE(WaitForRunEnd());
    Settle();
    EXPECT_EQ(ResultText(), Text(IDS_DONE_FILE, platform::from_utf8(dir / "out/rescue.iso")));
    EXPECT_TRUE(Shown(ProgressControl(IDC_SUCCESS_MARK)));
    // The success mark and the result colour show that the second run cleared what the failed
    // first run left.
    EXPECT_FALSE(Shown(ProgressControl(IDC_FAILURE_MARK))) << "the first run's mark is gone";
    EXPECT_NE(ProgressControl(IDC_RESULT)->palette().color(QPalette::Active, QPalette::WindowText),
              QColor(Qt::red));
    ExpectFinishedButtons(false);
    // UefiImageNoConfig is built with an empty configuration argument, although the edit still
    // holds first.deri.
    EXPECT_EQ(ReadFile(dir / "out/rescue.iso"), substitutes::ExpectedImage("ISO", UefiImageNoConfig, L""));
}

TEST_F(WizardRunTest, SecondRunStartsWithTheRunningLayout) {
    // The build fails, so the gate device is never written in the first run, and its gate stays
    // closed for the second.
    substitutes::SetBuildOutcome(substitutes::BuildOutcome::Fail, ERROR_GEN_FAILURE);
    const auto gate = Gate(L"/dev/sde (Gate)");
    Show({gate});
    ChooseKind(UefiImageNoConfig);
    ClickNext();
    ASSERT_TRUE(WaitForRunEnd());
    QTest::mouseClick(Button(QWizard::BackButton), Qt::LeftButton);
    Settle();

    substitutes::SetBuildOutcome(substitutes::BuildOutcome::Succeed);
    ClickNext();
    // The closed gate holds the second run in its running state while the layout is checked.
    ASSERT_TRUE(WaitUntil([&] { return gate->Waiting(); }));
    Settle();
    // Every running control must be visible again, and every control from the first run's result
    // must be hidden.
    for (const unsigned id : {IDC_WAIT_TEXT, IDC_PROGRESS_BAR, IDC_STAGE, IDC_ELAPSED, IDC_TARGET}) {
        EXPECT_TRUE(Shown(ProgressControl(id))) << id;
    }
    for (const unsigned id : {IDC_RESULT, IDC_SUCCESS_MARK, IDC_FAILURE_MARK}) {
        EXPECT_FALSE(Shown(ProgressControl(id))) << id;
    }
    EXPECT_FALSE(Button(QWizard::BackButton)->isEnabled());
    gate->Open();
    ASSERT_TRUE(WaitForRunEnd());
    EXPECT_EQ(ResultText(), Text(IDS_DONE_DEVICE));
}

TEST_F(WizardRunTest, AProcessorFaultInTheJobEndsTheRunAsAFailure) {
    substitutes::SetBuildOutcome(substitutes::BuildOutcome::Fault);
    Show();
    ChooseKind(UefiImageNoConfig);
    // The target is the private folder itself.
    ChooseFileTarget(dir.path());
    ClickNext();
    ASSERT_TRUE(WaitForRunEnd());
    Settle();
    // The fault's description follows the failure text.
    const QString frame = Text(IDS_FAILED, L"");
    EXPECT_TRUE(ResultText().startsWith(frame)) << ResultText().toStdString();
    EXPECT_GT(ResultText().size(), frame.size());
    EXPECT_TRUE(Shown(ProgressControl(IDC_FAILURE_MARK)));
    ExpectFinishedButtons(true);
}

TEST_F(WizardRunTest, ClosingDuringARunAsksAndNeverStopsTheJob) {
    const auto gate = Gate(L"/dev/sdf (Gate)");
    Show({gate});
    ChooseKind(UefiImageNoConfig);
    ClickNext();
    ASSERT_TRUE(WaitUntil([&] { return gate->Waiting(); }));

    // DialogAnswers returns boxAnswer for every box, so setting it before close chooses the user's
    // reply.
    answers.boxAnswer = QMessageBox::No;
    wizard->close();
    ASSERT_EQ(answers.boxes.size(), 1u);
    const auto& box = answers.boxes[0];
    EXPECT_EQ(box.text, Text(IDS_CLOSE_DURING_RUN));
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.defaultButton, QMessageBox::No);
    EXPECT_TRUE(wizard->isVisible()) << "No keeps the wizard";
    EXPECT_FALSE(wizard->WasClosedDuringRun());

    answers.boxAnswer = QMessageBox::Yes;
    // Escape asks the same question again, which makes two boxes in all. Yes hides the wizard
    // while the job thread keeps running.
    QTest::keyClick(wizard.get(), Qt::Key_Escape);
    EXPECT_EQ(answers.boxes.size(), 2u);
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_TRUE(wizard->WasClosedDuringRun());
    EXPECT_TRUE(Progress().IsJobThreadRunning()) << "the write goes on";

    // Opening the gate lets the job finish; the hidden progress page still takes its done report.
    gate->Open();
    ASSERT_TRUE(WaitForRunEnd());
    EXPECT_EQ(ResultText(), Text(IDS_DONE_DEVICE)) << "the hidden page still took the end of the run";
}

} // namespace
} // namespace wizard_tests
