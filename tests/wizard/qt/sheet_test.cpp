// The sheet and the page base: the wizard title and header, the red drawing of listed
// controls, the error box, the configuration-file filter in Qt's syntax, and the product
// language choosing the texts of both pages.
#include "platform/process.h"
#include "wizard/product_language.h"
#include "wizard/resource_file.h"
#include "wizard_fixture.h"

#include <QPixmap>

#include <unistd.h>

namespace wizard_tests {
namespace {

using SheetTest = WizardTest;

// The sheet title is IDS_WIZARD_TITLE filled in with the product name; the sheet and both pages
// carry it, and both pages share the header title.
TEST_F(SheetTest, TheTitleIsTheSameOnTheSheetAndBothPages) {
    Show();
    const QString title = Text(IDS_WIZARD_TITLE, L"Corvane");
    EXPECT_TRUE(title.contains(QStringLiteral("Corvane")));
    EXPECT_EQ(wizard->windowTitle(), title);
    EXPECT_EQ(Settings().windowTitle(), title);
    EXPECT_EQ(Progress().windowTitle(), title);
    EXPECT_EQ(Settings().title(), Text(IDS_HEADER_TITLE));
    EXPECT_EQ(Progress().title(), Text(IDS_HEADER_TITLE));
    EXPECT_FALSE(wizard->windowIcon().isNull());
    EXPECT_FALSE(wizard->pixmap(QWizard::LogoPixmap).isNull());
}

// Even though the window title contains Corvane, the box caption is exactly Corvane and not the
// window title.
TEST_F(SheetTest, TheErrorBoxIsCalledCorvaneWhateverTheTitle) {
    Show();
    Progress().ShowErrorMessage(QStringLiteral("something failed"));
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].caption, QStringLiteral("Corvane"));
    EXPECT_NE(answers.boxes[0].caption, wizard->windowTitle());
    EXPECT_EQ(answers.boxes[0].text, QStringLiteral("something failed"));
    EXPECT_EQ(answers.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(answers.owners[0], wizard.get());
}

// The device warning is red from the start without being added here, so the page lists it by
// itself, and clearing the list resets it too.
TEST_F(SheetTest, ListedControlsAreRedUntilTheListIsCleared) {
    Show();
    auto colour = [&](unsigned id) {
        return SettingsControl(id)->palette().color(QPalette::Active, QPalette::WindowText);
    };
    const QColor normal = colour(IDC_TARGET_FILE);
    ASSERT_NE(normal, QColor(Qt::red));
    Settings().AddRedControl(IDC_TARGET_FILE);
    Settings().AddRedControl(IDC_TARGET_FILE); // duplicates are allowed
    EXPECT_EQ(colour(IDC_TARGET_FILE), QColor(Qt::red));
    EXPECT_EQ(colour(IDC_DEVICE_WARNING), QColor(Qt::red));
    // Controls that are not in the list keep the default colour.
    EXPECT_EQ(colour(IDC_TARGET_DEVICE), normal);

    Settings().ClearRedControls();
    EXPECT_EQ(colour(IDC_TARGET_FILE), normal);
    EXPECT_EQ(colour(IDC_DEVICE_WARNING), normal);
    // IsRedControl reports whether a control is in the list, and the list is empty after clearing.
    EXPECT_FALSE(Settings().IsRedControl(IDC_DEVICE_WARNING));
}

// 4242 is an id that neither page has; ShowControl and EnableControl must pass over it, while real
// ids still take effect.
TEST_F(SheetTest, ShowAndEnableIgnoreControlsThePageDoesNotHave) {
    Show();
    Settings().ShowControl(4242, false);
    Settings().EnableControl(4242, false);
    Settings().EnableControl(IDC_FOLDER, false);
    EXPECT_FALSE(SettingsControl(IDC_FOLDER)->isEnabled());
    Settings().ShowControl(IDC_FOLDER, false);
    EXPECT_FALSE(Shown(SettingsControl(IDC_FOLDER)));
    // Control looks up only the page's own controls, so the settings page does not find the
    // progress bar.
    EXPECT_EQ(Settings().Control(IDC_PROGRESS_BAR), nullptr) << "controls are per page";
}

// One filter in the name|pattern form, separated by bars and ended by a double bar, paired with
// the Qt filter string it must become.
struct FilterCase {
    const wchar_t* pairs;
    const char* qt;
};

TEST(FileFilterTest, PairsBecomeQtFilters) {
    // Semicolons between patterns become spaces, and entries are joined with ;;. A name that
    // already ends in its patterns has that part rewritten; any other name, even one with other
    // parentheses, gets the patterns appended in parentheses. A name with no pattern gives an
    // empty string, and an empty name gives the parenthesised patterns alone.
    const FilterCase cases[] = {
        {L"FDE configuration files (*.deri)|*.deri|All files (*.*)|*.*||",
         "FDE configuration files (*.deri);;All files (*.*)"},
        {L"Configurations|*.deri;*.cfg||", "Configurations (*.deri *.cfg)"},
        {L"Both (*.deri;*.cfg)|*.deri;*.cfg||", "Both (*.deri *.cfg)"},
        {L"Named (deri)|*.deri||", "Named (deri) (*.deri)"},
        {L"Only a name|", ""},
        {L"", ""},
        {L"|*.deri||", "(*.deri)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wizardui::ConvertFileFilter(c.pairs).toStdString(), c.qt) << platform::to_utf8(c.pairs);
    }
}

// In a fresh process whose registry names ru-RU as the product locale: applies the product
// language to this thread as start-up does, shows a wizard and compares its pages with the
// shipped Russian texts. The number of differences.
int ShowRussianWizard() {
    // languages lives until the function ends, so the product language stays applied while the
    // wizard is built and read.
    const i18n::CPrefferedProductLanguages<TLMErrorHandler> languages(GetProductLanguage());
    const auto texts = i18n::ParseResourceTexts(
        testing_support::ReadFile(platform::installation_folder() + "lang/ru-RU/strings.txt"));
    const auto dialog = i18n::ParseResourceTexts(
        testing_support::ReadFile(platform::installation_folder() + "lang/ru-RU/dialog109.txt"));
    const auto progress = i18n::ParseResourceTexts(
        testing_support::ReadFile(platform::installation_folder() + "lang/ru-RU/dialog108.txt"));
    // at throws if an id is missing from the shipped file, and then the child does not exit with
    // 0.
    auto russian = [&](unsigned id) { return ToQString(texts.numbered.at(id)); };

    CWizard wizard([](RecordingDeviceList&) {});
    wizard.show();
    Settle();
    int failures = 0;
    // Each mismatch is printed to stderr and counted, so a single run reports every text that
    // differs.
    auto check = [&](const QString& got, const QString& expected, const char* what) {
        if (got != expected) {
            std::fprintf(stderr, "%s: \"%s\" instead of \"%s\"\n", what, got.toUtf8().constData(),
                         expected.toUtf8().constData());
            ++failures;
        }
    };
    auto& settings = wizard.GetSettingsPage();
    // The title resource holds %s where the product name goes, and it is filled here the same way
    // the sheet fills it.
    check(wizard.windowTitle(),
          russian(IDS_WIZARD_TITLE).replace(QStringLiteral("%s"), QStringLiteral("Corvane")), "title");
    check(settings.title(), russian(IDS_HEADER_TITLE), "header");
    check(wizard.button(QWizard::NextButton)->text(), russian(IDS_NEXT), "next");
    // Control texts come from the dialog files, keyed by control id; the quoted labels only name
    // each check in the output.
    check(settings.ControlAs<QRadioButton>(IDC_TARGET_FILE)->text(),
          ToQString(dialog.numbered.at(IDC_TARGET_FILE)), "1005");
    check(settings.ControlAs<QLabel>(IDC_DEVICE_WARNING)->text(),
          ToQString(dialog.numbered.at(IDC_DEVICE_WARNING)), "1017");
    check(settings.ControlAs<QComboBox>(IDC_IMAGE_KIND)->itemText(1), russian(IDS_KIND_UEFI), "kind 1");
    check(wizard.GetProgressPage().ControlAs<QLabel>(IDC_WAIT_TEXT)->text(),
          ToQString(progress.numbered.at(IDC_WAIT_TEXT)), "1002");
    // The progress page's subtitle is compared with the caption entry of its dialog file.
    check(wizard.GetProgressPage().subTitle(), ToQString(progress.named.at("caption")), "progress caption");
    return failures;
}

TEST_F(SheetTest, ProductLocaleRuShowsTheRussianTexts) {
    // The registry file names ru-RU as the product locale under the product's key.
    testing_support::WriteFile(dir / "registry.reg", "Windows Registry Editor Version 5.00\n\n"
                                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrelworks\\Corvane]\n"
                                                     "\"ProductLocale\"=\"ru-RU\"\n");
    // LANG is set to English, so Russian texts can come only from the registry value.
    testing_support::ScopedEnv lang("LANG", "en_US.UTF-8");
    // The product language is read once per process: look in a fresh one. It ends without
    // tearing Qt down (nor checking for leaks of the libraries under it).
    EXPECT_EXIT(::_exit(ShowRussianWizard() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace wizard_tests
