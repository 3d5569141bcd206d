// CBasePP: what both wizard pages share: the controls of the page's dialog resource addressed by
// number, the red drawing of chosen controls, the error message box and the way to the sheet.
//
// A control's object name is its number ("1004"). The texts of the controls come from the
// dialog resource of the page in the language resource files, the header title from string 130.
#pragma once
#include "wizard/language_resources.h"

#include <QString>
#include <QWizardPage>

#include <functional>
#include <map>
#include <vector>

class CWizard;
class QPalette;

class CBasePP : public QWizardPage {
public:
    // Loads dialog resource `dialogId`; raises CCvError when no language has it or string 130.
    explicit CBasePP(unsigned dialogId, QWidget* parent = nullptr);
    ~CBasePP() override;

    unsigned GetDialogId() const { return dialogId; }

    // The page's control with that number, or null.
    QWidget* Control(unsigned id) const;
    template <class T> T* ControlAs(unsigned id) const { return qobject_cast<T*>(Control(id)); }

    // Missing controls are ignored.
    void ShowControl(unsigned id, bool show);
    void EnableControl(unsigned id, bool enable);

    // Controls whose text is drawn in red. The list may hold an id more than once.
    void AddRedControl(unsigned id);
    void ClearRedControls();
    bool IsRedControl(unsigned id) const;

    // A modal error box owned by the sheet: caption "Corvane", error icon, OK only.
    void ShowErrorMessage(const QString& text);

    // The sheet the page is on; null before the page is added to one.
    CWizard* GetSheet() const;

    // Called by the sheet whenever the page becomes the current one; the first call runs
    // OnInitDialog, every call OnSetActive.
    void Activate();

    // Runs an event handler of the page. An error it raises must not unwind through the event
    // loop: it is traced and its description shown in the error box.
    void Guarded(const wchar_t* function, const std::function<void()>& handler);

    // The overrides of the pages. Page numbers are dialog resource numbers; OnWizardNext
    // answers the page to go to (the page's own number keeps the wizard where it is).
    virtual bool OnInitDialog() { return true; }
    virtual bool OnSetActive() { return true; }
    virtual int OnWizardNext() { return 0; }
    virtual int OnWizardBack() { return 0; }
    virtual bool OnWizardFinish() { return true; }
    virtual void OnCancel() {}

    // QWizardPage: Next asks OnWizardNext, leaving the page backwards OnWizardBack.
    bool validatePage() override;
    void cleanupPage() override;
    void initializePage() override {}

protected:
    // Text of control `id` in the page's dialog resource (empty when it has none).
    QString DialogText(unsigned id) const;
    // Creates a control of type T as a child of the page, named by its number.
    template <class T> T* MakeControl(unsigned id) {
        auto* control = new T(this);
        control->setObjectName(QString::number(id));
        return control;
    }

private:
    void RepaintRedControls();

    const unsigned dialogId;
    const i18n::DialogResource dialog;
    bool initialized = false;
    std::vector<unsigned> redControls;
    // Palettes of controls drawn in red, to give them back when they leave the list.
    std::map<unsigned, QPalette> ownPalettes;
};

// Text conversions at the Qt boundary.
QString ToQString(const std::wstring& text);
std::wstring FromQString(const QString& text);
