// corvane-rescue-wizard: creates the rescue media of this machine in a two-page wizard.
#include "platform/text.h"
#include "wizard/product_language.h"
#include "wizard/qt/application.h"
#include "wizard/qt/elevation.h"

#include <QString>

#include <clocale>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // A root copy started through pkexec gets the user's display this way; the wizard itself
    // takes no arguments.
    elevation::ApplyPassedEnvironment(std::vector<std::string>(argv + 1, argv + argc));

    const elevation::Result elevated = elevation::ElevateIfNeeded();
    if (elevated.outcome == elevation::Outcome::Ran) {
        return elevated.exitCode;
    }

    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    if (elevated.outcome != elevation::Outcome::NotNeeded) {
        if (!HasDisplay()) {
            const i18n::CPrefferedProductLanguages<TLMErrorHandler> languages(GetProductLanguage());
            std::fprintf(stderr, "%s\n", platform::to_utf8(ElevationFailureText(elevated)).c_str());
            return 1;
        }
        CRaRavAvidovApp application(qtArgc, qtArgv);
        return application.ShowStartFailure(
            QString::fromStdString(platform::to_utf8(ElevationFailureText(elevated))));
    }

    CRaRavAvidovApp application(qtArgc, qtArgv);
    return application.InitInstance();
}
