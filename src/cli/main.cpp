#include "base/seh_catcher.h"
#include "cli/command.h"
#include "wizard/product_language.h"

#include <clocale>

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // The product's language for this thread, which prints everything, for the whole run.
    const i18n::CPrefferedProductLanguages<TLMErrorHandler> languages(GetProductLanguage());
    CvBase::CSehCatcher faults;
    return cli::RunCommand(std::vector<std::string>(argv + 1, argv + argc));
}
