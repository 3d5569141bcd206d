// A whole run through both pages with the real image builders on the demo payload beside the
// test (the installation folder): each kind of rescue image into a folder, judged by xorriso.
// The builders read the boot files exclusively, so the kinds run one after another in one test.
#include "compose/iso_builder.h"
#include "platform/process.h"
#include "wizard/qt/wizard_sheet.h"
#include "wizard/resource_ids.h"
#include "wizard_test_support.h"

#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

namespace wizard_tests {
namespace {

using testing_support::ReadFile;

// Runs the command through the shell and returns everything it wrote to standard output, read in
// 4096-byte chunks until fread gives 0; if popen fails the result is empty.
std::string Output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        std::size_t read = 0;
        while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            output.append(buffer.data(), read);
        }
        ::pclose(pipe);
    }
    return output;
}

// One kind to run; its name gives both the output folder out-<name> and the label that failures
// are traced under.
struct KindCase {
    const char* name;
    RescueImageKind kind;
    const char* sample; // below samples/ of the installation folder, or null
};

class RealRunTest : public ::testing::Test {
protected:
    // Sets up a private tmp folder and a registry file that holds only the header line, so the run
    // finds no product values outside the test folder.
    void SetUp() override {
        ::mkdir((dir / "tmp").c_str(), 0700);
        testing_support::WriteFile(dir / "registry.reg", "Windows Registry Editor Version 5.00\n\n");
        GetContext()->SetDevice(nullptr);
    }

    // Both pages for one kind, into the folder out-<name>.
    void Run(const KindCase& c);

    // dir is declared before tmp and registry because their initialisers use it, and members are
    // built in declaration order.
    testing_support::TempDir dir;
    testing_support::ScopedEnv tmp{"TMPDIR", dir / "tmp"};
    testing_support::ScopedEnv registry{"CORVANE_REGISTRY", dir / "registry.reg"};
    DialogAnswers answers;
};

void RealRunTest::Run(const KindCase& c) {
    const std::string installation = platform::installation_folder();
    const std::string folder = dir / (std::string("out-") + c.name);
    std::filesystem::create_directories(folder);
    // answers outlives each Run, so boxes left from an earlier kind are dropped before this kind
    // is judged.
    answers.boxes.clear();

    auto wizard = std::make_unique<CWizard>([](RecordingDeviceList&) {});
    wizard->show();
    Settle();
    CSettingsPage& settings = wizard->GetSettingsPage();
    auto* kinds = settings.ControlAs<QComboBox>(IDC_IMAGE_KIND);
    kinds->setFocus();
    // Each Run builds a fresh wizard whose kind list starts at index 0, and the items follow the
    // kind values, so c.kind presses of Down select the kind; UefiImageNoConfig takes two presses.
    for (int i = 0; i < c.kind; ++i) {
        QTest::keyClick(kinds, Qt::Key_Down);
    }
    ASSERT_EQ(GetContext()->GetImageKind(), c.kind);
    settings.ControlAs<QLineEdit>(IDC_FOLDER)->setText(QString::fromStdString(folder));
    if (c.sample) {
        settings.ControlAs<QLineEdit>(IDC_CONFIG_FILE)
            ->setText(QString::fromStdString(installation + "samples/" + c.sample));
    }
    QTest::mouseClick(wizard->button(QWizard::NextButton), Qt::LeftButton);
    // The message after << is built only when the assertion fails, which is exactly when a box
    // exists, so boxes[0] is there to read.
    ASSERT_TRUE(answers.boxes.empty()) << answers.boxes[0].text.toStdString();
    ASSERT_EQ(wizard->currentId(), static_cast<int>(IDD_PROGRESS));

    CProgressPP& progress = wizard->GetProgressPage();
    // The test waits for both the run and its thread to end, so the result label and the file are
    // read only after the job is over.
    ASSERT_TRUE(WaitUntil([&] { return !progress.IsRunInProgress() && !progress.IsJobThreadRunning(); },
                          std::chrono::seconds(120)));
    const std::string image = folder + "/rescue.iso";
    EXPECT_EQ(progress.ControlAs<QLabel>(IDC_RESULT)->text(),
              Text(IDS_DONE_FILE, platform::from_utf8(image)));
    EXPECT_FALSE(progress.ControlAs<QLabel>(IDC_SUCCESS_MARK)->isHidden());
    ASSERT_TRUE(std::filesystem::exists(image));

    if (c.kind == BiosImage) {
        // The template, patched inside: same size, still a hybrid image with its MBR.
        const std::string bytes = ReadFile(image);
        EXPECT_EQ(bytes.size(), std::filesystem::file_size(installation + "mbr/ziz-rescue.iso"));
        ASSERT_GT(bytes.size(), 512u);
        // The last two bytes of the first 512 must still hold the value checked here after the
        // configuration was patched in.
        EXPECT_EQ(bytes.substr(510, 2), std::string("\x55\xAA", 2));
        EXPECT_NE(bytes, ReadFile(installation + "mbr/ziz-rescue.iso")) << "the configuration went in";
    } else {
        // stderr is merged in with 2>&1, so if xorriso fails its message appears in the printed
        // report; a report without UEFI fails the check.
        const std::string report = Output("xorriso -indev '" + image + "' -report_el_torito plain 2>&1");
        EXPECT_NE(report.find("UEFI"), std::string::npos) << report;
    }

    // On the progress page, Finish ends the dialog as accepted.
    QTest::mouseClick(wizard->button(QWizard::FinishButton), Qt::LeftButton);
    EXPECT_EQ(wizard->result(), QDialog::Accepted);
}

TEST_F(RealRunTest, EachKindEndsWithRescueIsoInTheFolderAndSaysWhere) {
    // Without the template in the installation folder none of the kinds can be judged, so the test
    // stops here.
    ASSERT_TRUE(std::filesystem::exists(platform::installation_folder() + "mbr/ziz-rescue.iso"))
        << "demo payload missing";
    const KindCase cases[] = {{"Uefi", UefiImage, "uefi.deri"},
                              {"UefiNoConfig", UefiImageNoConfig, nullptr},
                              {"Bios", BiosImage, "bios.deri"}};
    for (const KindCase& c : cases) {
        // SCOPED_TRACE tags every failure inside Run with the kind's name, because all three kinds
        // share one test.
        SCOPED_TRACE(c.name);
        Run(c);
    }
}

} // namespace
} // namespace wizard_tests
