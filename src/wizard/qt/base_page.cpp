/*
 * Implements the shared wizard page: text conversion at the Qt boundary, control lookup by numeric
 * object name, red highlighting, the error box, and the bridge from QWizardPage's hooks to the
 * page overrides. The constructor loads the page's dialog resource once, and DialogText reads from
 * that copy. Red highlighting keeps two pieces of state: redControls, the wanted list, and
 * ownPalettes, the palettes saved for controls currently drawn red; RepaintRedControls brings the
 * second in line with the first after every change. Activate and Guarded keep CCvError out of Qt's
 * event loop.
 */
#include "wizard/qt/base_page.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "platform/text.h"
#include "wizard/qt/dialogs.h"
#include "wizard/qt/wizard_sheet.h"
#include "wizard/resource_ids.h"

#include <QPalette>

#include <algorithm>

QString ToQString(const std::wstring& text) {
    return QString::fromStdString(platform::to_utf8(text));
}

std::wstring FromQString(const QString& text) {
    return platform::from_utf8(text.toStdString());
}

CBasePP::CBasePP(unsigned dialogId, QWidget* parent)
    : QWizardPage(parent), dialogId(dialogId), dialog(i18n::LoadDialogResource(dialogId)) {
    setTitle(ToQString(i18n::LoadResourceString(IDS_HEADER_TITLE)));
    setSubTitle(ToQString(dialog.caption));
    setWindowTitle(ToQString(WizardTitle()));
}

CBasePP::~CBasePP() = default;

QString CBasePP::DialogText(unsigned id) const {
    const auto found = dialog.controls.find(id);
    return found == dialog.controls.end() ? QString() : ToQString(found->second);
}

QWidget* CBasePP::Control(unsigned id) const {
    // Searches all descendants, not only direct children, for the object named by the decimal
    // number, such as "1004".
    return findChild<QWidget*>(QString::number(id));
}

void CBasePP::ShowControl(unsigned id, bool show) {
    if (QWidget* control = Control(id)) {
        control->setVisible(show);
    }
}

void CBasePP::EnableControl(unsigned id, bool enable) {
    if (QWidget* control = Control(id)) {
        control->setEnabled(enable);
    }
}

void CBasePP::AddRedControl(unsigned id) {
    redControls.push_back(id);
    RepaintRedControls();
}

void CBasePP::ClearRedControls() {
    redControls.clear();
    RepaintRedControls();
}

bool CBasePP::IsRedControl(unsigned id) const {
    return std::find(redControls.begin(), redControls.end(), id) != redControls.end();
}

void CBasePP::RepaintRedControls() {
    // Only the text turns red; the background stays what the style draws.
    for (auto it = ownPalettes.begin(); it != ownPalettes.end();) {
        if (IsRedControl(it->first)) {
            ++it;
            continue;
        }
        if (QWidget* control = Control(it->first)) {
            control->setPalette(it->second);
        }
        it = ownPalettes.erase(it);
    }
    for (const unsigned id : redControls) {
        QWidget* control = Control(id);
        // A repeated id, or a control already drawn red, is skipped, so the saved original palette
        // is never overwritten by the red one.
        if (!control || ownPalettes.count(id)) {
            continue;
        }
        ownPalettes.emplace(id, control->palette());
        QPalette red = control->palette();
        // The Disabled group is left alone, so a disabled red control keeps its disabled colours.
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            red.setColor(QPalette::Active, role, Qt::red);
            red.setColor(QPalette::Inactive, role, Qt::red);
        }
        control->setPalette(red);
    }
}

void CBasePP::ShowErrorMessage(const QString& text) {
    wizardui::MessageBoxRequest request;
    // The product's name, whatever the wizard is called.
    request.caption = QStringLiteral("Corvane");
    request.text = text;
    request.icon = QMessageBox::Critical;
    request.buttons = QMessageBox::Ok;
    // Falls back to the page's top-level window when the page is not on a CWizard.
    wizardui::ShowMessageBox(GetSheet() ? static_cast<QWidget*>(GetSheet()) : window(), request);
}

CWizard* CBasePP::GetSheet() const {
    return dynamic_cast<CWizard*>(wizard());
}

void CBasePP::Activate() {
    Guarded(L"CBasePP::Activate", [this] {
        // OnInitDialog runs once per page, even though the sheet activates the page each time it
        // becomes current.
        if (!initialized) {
            initialized = true;
            OnInitDialog();
        }
        OnSetActive();
    });
}

void CBasePP::Guarded(const wchar_t* function, const std::function<void()>& handler) {
    try {
        handler();
    } catch (CvBase::CCvError& error) {
        TraceMessage(CvBase::TRACE_ERROR, function, L"%s", error.GetDump());
        ShowErrorMessage(ToQString(error.GetDescription()));
    }
}

bool CBasePP::validatePage() {
    const int next = OnWizardNext();
    // Returning false keeps QWizard on this page. An override that answers the page's own number
    // vetoes Next; any other value, including the default 0, lets the wizard go on.
    return next != static_cast<int>(dialogId);
}

void CBasePP::cleanupPage() {
    // The sheet goes back along its history, which is where the pages lead anyway.
    OnWizardBack();
}
