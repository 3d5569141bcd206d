// CWizard: the wizard window holding the settings page (109) and the progress page (108).
//
// The pages drive the sheet's buttons with the operations below; the sheet itself decides
// nothing about navigation. Closing it while a rescue job runs is confirmed first and never
// stops the job: the window goes away and the program ends when the job has finished.
#pragma once
#include "wizard/qt/progress_page.h"
#include "wizard/qt/settings_page.h"

#include <QWizard>

#include <string>

// The wizard's title: string 146 formatted with the product name, made on first use (again on
// a later use while it formats to nothing). Raises CCvError when string 146 is missing.
std::wstring WizardTitle();

// Buttons of SetWizardButtons.
inline constexpr unsigned PSWIZB_BACK = 0x1;
inline constexpr unsigned PSWIZB_NEXT = 0x2;
inline constexpr unsigned PSWIZB_FINISH = 0x4;
inline constexpr unsigned PSWIZB_DISABLEDFINISH = 0x8;
inline constexpr unsigned PSWIZB_CANCEL = 0x10;

class CWizard : public QWizard {
public:
    // The settings page offers what `devices` finds (see CSettingsPage).
    explicit CWizard(CSettingsPage::DeviceSource devices = CSettingsPage::DefaultDeviceSource(),
                     QWidget* parent = nullptr);
    ~CWizard() override;

    CSettingsPage& GetSettingsPage() { return settingsPage; }
    CProgressPP& GetProgressPage() { return progressPage; }

    // Back enabled with PSWIZB_BACK; Next shown unless a Finish flag is given, enabled with
    // PSWIZB_NEXT; Finish shown with PSWIZB_FINISH (enabled) or PSWIZB_DISABLEDFINISH.
    // Posted: takes effect once the current event has been handled.
    void SetWizardButtons(unsigned flags);
    // Of the buttons in `affected`, shows those in `show`; only Cancel can be shown or hidden.
    void ShowWizardButtons(unsigned show, unsigned affected);
    void SetNextText(const QString& text);
    // `button`: PSWIZB_FINISH or PSWIZB_NEXT.
    void SetButtonText(unsigned button, const QString& text);

    unsigned GetWizardButtons() const { return buttonFlags; }
    // True when the window was closed while a job ran; the job goes on to its end.
    bool WasClosedDuringRun() const { return closedDuringRun; }

    // Finish asks the current page's OnWizardFinish; Cancel and closing the window during a run
    // ask the user first.
    void done(int result) override;

private:
    void ApplyButtons();
    CBasePP* CurrentBasePage() const;

    CSettingsPage settingsPage;
    CProgressPP progressPage;
    unsigned buttonFlags = PSWIZB_NEXT;
    bool cancelShown = true;
    bool closedDuringRun = false;
};
