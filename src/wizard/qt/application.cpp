/*
 * Starts and runs the wizard program, and turns elevation results into texts for the user. The
 * constructor's member initialisers run in declaration order: PrepareProcess makes the device list
 * and yields the record whose list the thread takes, EnterApartment enters the COM apartment or
 * traces why it could not, then QApplication is built. The constructor body installs Qt's
 * translation for the product locale. InitInstance runs the modal wizard, and when a CCvError
 * escapes it, ShowStartFailure reports the error on standard error and in a message box.
 */
#include "wizard/qt/application.h"

#include "base/cv_error.h"
#include "base/seh_catcher.h"
#include "base/trace.h"
#include "platform/com.h"
#include "platform/text.h"
#include "recording/device_list.h"
#include "wizard/language_resources.h"
#include "wizard/qt/base_page.h"
#include "wizard/qt/dialogs.h"
#include "wizard/qt/wizard_sheet.h"
#include "wizard/resource_ids.h"

#include <QLibraryInfo>
#include <QLocale>

#include <cstdio>
#include <cstdlib>

namespace {

// The device list exists before anything else, empty.
const CProductLanguage& PrepareProcess() {
    // Called only so the device list exists before the language and apartment members; its result
    // is not used.
    RecordingDevices();
    return GetProductLanguage();
}

std::unique_ptr<Com::CInitializeThread> EnterApartment() {
    try {
        return std::make_unique<Com::CInitializeThread>(COINIT_APARTMENTTHREADED);
    } catch (CvBase::CCvError& error) {
        // Nothing here needs the apartment to run.
        TraceMessage(CvBase::TRACE_WARNING, L"CRaRavAvidovApp", L"%s", error.GetDump());
        // The apartment member stays null and construction goes on.
        return nullptr;
    }
}

void PrintError(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

} // namespace

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            return true;
        }
    }
    // With neither display variable set, an explicit Qt platform choice still counts, even when
    // its value is empty.
    return std::getenv("QT_QPA_PLATFORM") != nullptr;
}

std::wstring ElevationFailureText(const elevation::Result& result) {
    // Loading or formatting a resource string raises CCvError when no language has it; the error's
    // own description is returned instead, so the caller still gets a text.
    try {
        switch (result.outcome) {
        case elevation::Outcome::NoPkexec:
            return i18n::LoadResourceString(IDS_ELEVATION_NO_PKEXEC);
        case elevation::Outcome::Refused:
            return i18n::LoadResourceString(IDS_ELEVATION_REFUSED);
        case elevation::Outcome::Failed:
            return i18n::FormatResourceString(IDS_ELEVATION_FAILED,
                                              CvBase::FormatErrorMessage(static_cast<DWORD>(result.error)));
        // These outcomes let the wizard run, so they fall through to the empty text.
        case elevation::Outcome::NotNeeded:
        case elevation::Outcome::Ran:
            break;
        }
    } catch (CvBase::CCvError& error) {
        return error.GetDescription();
    }
    return std::wstring();
}

CRaRavAvidovApp::CRaRavAvidovApp(int& argc, char** argv)
    : languages(PrepareProcess()), apartment(EnterApartment()), application(argc, argv) {
    CvBase::RescueTrace();
    CvBase::ResqueTrace();
    // Qt's own texts (the sheet's Back and Cancel, message box buttons) in the product language.
    const QLocale locale(QString::fromStdString(platform::to_utf8(GetProductLanguage().productLocale)));
    // Searches Qt's translation folder for a qtbase_ file matching the locale's UI languages; when
    // none loads, nothing is installed and Qt's built-in texts stay.
    if (qtTexts.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QApplication::installTranslator(&qtTexts);
    }
    // The wizard window is the program; hiding it during a job must not end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
}

CRaRavAvidovApp::~CRaRavAvidovApp() {
    // qtTexts is destroyed before application because it is declared later, so it is taken off the
    // application's translator list first.
    QApplication::removeTranslator(&qtTexts);
}

int CRaRavAvidovApp::InitInstance() {
    CvBase::CSehCatcher faults;
    try {
        CWizard wizard;
        wizard.exec();
        // This is only traced; the wait still happens when the wizard leaves scope at the return
        // below.
        if (wizard.WasClosedDuringRun()) {
            TraceMessage(CvBase::TRACE_INFO, L"CRaRavAvidovApp::InitInstance", L"%s",
                         L"waiting for the job to finish");
        }
        // The destructor waits for a job thread that is still running.
        return 0;
    } catch (CvBase::CCvError& error) {
        TraceMessage(CvBase::TRACE_ERROR, L"CRaRavAvidovApp::InitInstance", L"%s", error.GetDump());
        QString text;
        // If the startup-failure string itself cannot be loaded, the bare error description is
        // shown rather than nothing.
        try {
            text = ToQString(i18n::FormatResourceString(IDS_STARTUP_FAILED, error.GetDescription()));
        } catch (CvBase::CCvError&) {
            text = ToQString(error.GetDescription());
        }
        return ShowStartFailure(text);
    }
}

int CRaRavAvidovApp::ShowStartFailure(const QString& text) {
    PrintError(text);
    wizardui::MessageBoxRequest request;
    // The caption comes from no resource, so the box can still be shown when the language
    // resources are missing.
    request.caption = QStringLiteral("Corvane");
    request.text = text;
    request.icon = QMessageBox::Critical;
    request.buttons = QMessageBox::Ok;
    wizardui::ShowMessageBox(nullptr, request);
    return 1;
}
