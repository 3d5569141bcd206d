#include "wizard/qt/wizard_sheet.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "wizard/qt/dialogs.h"
#include "wizard/resource_ids.h"

#include <QAbstractButton>
#include <QIcon>
#include <QPixmap>

#include <mutex>

namespace {

QString ImagePath(i18n::ImageResource kind, unsigned id) {
    try {
        return QString::fromStdString(i18n::ResourceImagePath(kind, id));
    } catch (CvBase::CCvError& error) {
        // Pictures only decorate; the wizard works without them.
        TraceMessage(CvBase::TRACE_WARNING, L"CWizard::CWizard", L"%s", error.GetDump());
        return QString();
    }
}

} // namespace

std::wstring WizardTitle() {
    static std::mutex lock;
    static std::wstring title;
    std::lock_guard guard(lock);
    if (title.empty()) {
        title = i18n::FormatResourceString(IDS_WIZARD_TITLE, L"Corvane");
    }
    return title;
}

CWizard::CWizard(CSettingsPage::DeviceSource devices, QWidget* parent)
    : QWizard(parent), settingsPage(std::move(devices)) {
    setWindowTitle(ToQString(WizardTitle()));
    setWizardStyle(QWizard::ModernStyle);
    setOptions(QWizard::NoBackButtonOnStartPage);
    setWindowIcon(QIcon(ImagePath(i18n::ImageResource::Icon, IDI_APPLICATION_ICON)));
    setPixmap(QWizard::LogoPixmap, QPixmap(ImagePath(i18n::ImageResource::Bitmap, IDB_HEADER)));

    setPage(IDD_SETTINGS, &settingsPage);
    setPage(IDD_PROGRESS, &progressPage);
    setStartId(IDD_SETTINGS);

    connect(this, &QWizard::currentIdChanged, this, [this](int id) {
        if (auto* current = dynamic_cast<CBasePP*>(page(id))) {
            current->Activate();
        }
        // The sheet sets its own idea of the buttons when it changes pages; ours comes after.
        QMetaObject::invokeMethod(
            this, [this] { ApplyButtons(); }, Qt::QueuedConnection);
    });
}

CWizard::~CWizard() {
    // The pages are members: take them out of the sheet before they go, after the job.
    progressPage.WaitForJobThread();
    removePage(IDD_PROGRESS);
    removePage(IDD_SETTINGS);
}

CBasePP* CWizard::CurrentBasePage() const {
    return dynamic_cast<CBasePP*>(currentPage());
}

void CWizard::SetWizardButtons(unsigned flags) {
    QMetaObject::invokeMethod(
        this,
        [this, flags] {
            buttonFlags = flags;
            ApplyButtons();
        },
        Qt::QueuedConnection);
}

void CWizard::ShowWizardButtons(unsigned show, unsigned affected) {
    if (affected & PSWIZB_CANCEL) {
        cancelShown = (show & PSWIZB_CANCEL) != 0;
        ApplyButtons();
    }
}

void CWizard::SetNextText(const QString& text) {
    setButtonText(QWizard::NextButton, text);
}

void CWizard::SetButtonText(unsigned button, const QString& text) {
    if (button & PSWIZB_FINISH) {
        setButtonText(QWizard::FinishButton, text);
    }
    if (button & PSWIZB_NEXT) {
        setButtonText(QWizard::NextButton, text);
    }
}

void CWizard::ApplyButtons() {
    const bool finish = (buttonFlags & (PSWIZB_FINISH | PSWIZB_DISABLEDFINISH)) != 0;
    // Aero-style sheets show Back only where there is somewhere to go back to.
    button(QWizard::BackButton)->setVisible(currentId() != startId());
    button(QWizard::BackButton)->setEnabled((buttonFlags & PSWIZB_BACK) != 0);
    button(QWizard::NextButton)->setVisible(!finish);
    button(QWizard::NextButton)->setEnabled((buttonFlags & PSWIZB_NEXT) != 0);
    button(QWizard::FinishButton)->setVisible(finish);
    button(QWizard::FinishButton)->setEnabled((buttonFlags & PSWIZB_FINISH) != 0);
    button(QWizard::CommitButton)->setVisible(false);
    button(QWizard::CancelButton)->setVisible(cancelShown);
}

void CWizard::done(int result) {
    CBasePP* current = CurrentBasePage();
    if (result == QDialog::Accepted) {
        if (current && !current->OnWizardFinish()) {
            return;
        }
        QDialog::done(result);
        return;
    }

    if (progressPage.IsRunInProgress()) {
        // A write cut off half-way leaves media that does not start the computer, and the job
        // cannot be stopped safely: the user may only let the window go, never the job.
        wizardui::MessageBoxRequest request;
        request.caption = QStringLiteral("Corvane");
        try {
            request.text = ToQString(i18n::LoadResourceString(IDS_CLOSE_DURING_RUN));
        } catch (CvBase::CCvError& error) {
            request.text = ToQString(error.GetDescription());
        }
        request.icon = QMessageBox::Warning;
        request.buttons = QMessageBox::Yes | QMessageBox::No;
        request.defaultButton = QMessageBox::No;
        if (wizardui::ShowMessageBox(this, request) != QMessageBox::Yes) {
            return;
        }
        // The run may have ended while the question was open.
        if (progressPage.IsRunInProgress()) {
            TraceMessage(CvBase::TRACE_WARNING, L"CWizard::done", L"%s",
                         L"closed during a run; the program ends when the job has finished");
            closedDuringRun = true;
        }
    } else if (current) {
        current->OnCancel();
    }
    QDialog::done(result);
}
