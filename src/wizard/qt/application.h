// CRaRavAvidovApp: the wizard program's start-up and run.
//
// Constructing it prepares the process in a fixed order: the device list, the product language
// for this (the main) thread, the thread's COM apartment, the Qt application, then the two
// traces. InitInstance shows the wizard modally; leaving it ends the program, after a job that
// is still running has finished.
#pragma once
#include "base/win32_objects.h"
#include "wizard/product_language.h"
#include "wizard/qt/elevation.h"

#include <QApplication>
#include <QString>
#include <QTranslator>

#include <memory>
#include <string>

class CRaRavAvidovApp {
public:
    // `argc`/`argv` go to Qt as they are; the program passes its name only.
    CRaRavAvidovApp(int& argc, char** argv);
    ~CRaRavAvidovApp();
    CRaRavAvidovApp(const CRaRavAvidovApp&) = delete;
    CRaRavAvidovApp& operator=(const CRaRavAvidovApp&) = delete;

    // Runs the wizard; the exit status of the program (0, or 1 when it could not be shown).
    int InitInstance();
    // Tells the user (message box and standard error) why the wizard does not run; returns 1.
    int ShowStartFailure(const QString& text);

private:
    i18n::CPrefferedProductLanguages<TLMErrorHandler> languages;
    std::unique_ptr<Com::CInitializeThread> apartment;
    QApplication application;
    QTranslator qtTexts;
};

// Whether a window system is reachable (DISPLAY or WAYLAND_DISPLAY set).
bool HasDisplay();
// Why the wizard does not run after `result`, in the calling thread's UI language; empty when
// the result lets it run.
std::wstring ElevationFailureText(const elevation::Result& result);
