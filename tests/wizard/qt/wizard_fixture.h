// A wizard on the offscreen platform with the devices a test chooses, its dialogs answered by
// the test, the job context reset and a private temporary folder.
#pragma once
#include "recording/device_list.h"
#include "substitutes/substitute_builders.h"
#include "wizard/qt/wizard_sheet.h"
#include "wizard/resource_ids.h"
#include "wizard_test_support.h"

#include <QCheckBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <memory>
#include <sys/stat.h>

namespace wizard_tests {

class WizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir((dir / "tmp").c_str(), 0700);
        testing_support::WriteFile(dir / "registry.reg", "Windows Registry Editor Version 5.00\n\n");
        const auto context = GetContext();
        context->SetDevice(nullptr);
        context->SetImageKind(0);
        context->SetImagePath(L"");
        substitutes::SetBuildOutcome(substitutes::BuildOutcome::Succeed);
    }

    void TearDown() override {
        for (const auto& gate : gates) {
            gate->Open();
        }
        wizard.reset();
        substitutes::SetBuildOutcome(substitutes::BuildOutcome::Succeed);
    }

    // Shows a wizard whose settings page finds `devices` (then raises `raise`, when not 0).
    CWizard& Show(RecordingDeviceList devices = {}, DWORD raise = 0) {
        wizard = std::make_unique<CWizard>([devices, raise](RecordingDeviceList& list) {
            for (const auto& device : devices) {
                list.push_back(device);
            }
            if (raise != 0) {
                CV_RAISE(raise, L"test device source");
            }
        });
        wizard->show();
        Settle();
        return *wizard;
    }

    std::shared_ptr<CGateDevice> Gate(const std::wstring& name) {
        gates.push_back(std::make_shared<CGateDevice>(name));
        return gates.back();
    }

    CSettingsPage& Settings() { return wizard->GetSettingsPage(); }
    CProgressPP& Progress() { return wizard->GetProgressPage(); }
    template <class T = QWidget> T* SettingsControl(unsigned id) { return Settings().ControlAs<T>(id); }
    template <class T = QWidget> T* ProgressControl(unsigned id) { return Progress().ControlAs<T>(id); }
    QAbstractButton* Button(QWizard::WizardButton which) { return wizard->button(which); }

    void ChooseKind(int kind) {
        auto* kinds = SettingsControl<QComboBox>(IDC_IMAGE_KIND);
        kinds->setFocus();
        while (kinds->currentIndex() < kind) {
            QTest::keyClick(kinds, Qt::Key_Down);
        }
        while (kinds->currentIndex() > kind) {
            QTest::keyClick(kinds, Qt::Key_Up);
        }
    }
    // Clicks a radio on its indicator (a wide radio takes no clicks right of its text).
    void ClickRadio(unsigned id) {
        auto* radio = SettingsControl<QRadioButton>(id);
        QTest::mouseClick(radio, Qt::LeftButton, Qt::NoModifier, QPoint(6, radio->height() / 2));
    }
    void ChooseFileTarget(const std::string& folder) {
        ClickRadio(IDC_TARGET_FILE);
        SettingsControl<QLineEdit>(IDC_FOLDER)->setText(QString::fromStdString(folder));
    }
    void SetConfig(const std::string& path) {
        SettingsControl<QLineEdit>(IDC_CONFIG_FILE)->setText(QString::fromStdString(path));
    }
    void ClickNext() {
        QTest::mouseClick(Button(QWizard::NextButton), Qt::LeftButton);
        Settle();
    }
    // Waits until the run on the progress page has ended and its thread has returned.
    bool WaitForRunEnd() {
        return WaitUntil([&] { return !Progress().IsRunInProgress() && !Progress().IsJobThreadRunning(); });
    }
    QString ResultText() { return ProgressControl<QLabel>(IDC_RESULT)->text(); }

    testing_support::TempDir dir;
    testing_support::ScopedEnv tmp{"TMPDIR", dir / "tmp"};
    testing_support::ScopedEnv registry{"CORVANE_REGISTRY", dir / "registry.reg"};
    DialogAnswers answers;
    std::vector<std::shared_ptr<CGateDevice>> gates;
    std::unique_ptr<CWizard> wizard;
};

} // namespace wizard_tests
