// The settings page: its first state with and without devices, the controls following the
// target and the image kind, the browse dialogs, and what Next accepts, refuses and stores.
#include "platform/process.h"
#include "rescue/fde_config.h"
#include "substitutes/substitute_devices.h"
#include "wizard_fixture.h"

#include <filesystem>

namespace wizard_tests {
namespace {

using substitutes::CSubstituteDvdDevice;
using substitutes::CSubstituteUsbDevice;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Builds on WizardTest, whose Show, ChooseKind, ChooseFileTarget, SetConfig and answers drive the
// sheet and record message boxes and file dialogs in place of real ones.
class SettingsPageTest : public WizardTest {
protected:
    // Returns one optical recorder and one USB drive, in that order, each backed by a path under
    // the test folder.
    RecordingDeviceList TwoDevices() {
        return {std::make_shared<CSubstituteDvdDevice>(L"/dev/sr0 (DVD RW)", dir / "disc"),
                std::make_shared<CSubstituteUsbDevice>(L"/dev/sdb (USB stick, 8 GB)", dir / "stick")};
    }
    // Creates out under the test folder if needed, so a folder target passes the check that the
    // folder exists.
    std::string ImageFolder() {
        std::filesystem::create_directories(dir / "out");
        return dir / "out";
    }
};

TEST_F(SettingsPageTest, WithoutDevicesTheImageFileIsTheOnlyTarget) {
    Show();
    EXPECT_EQ(wizard->currentId(), static_cast<int>(IDD_SETTINGS));
    auto* device = SettingsControl<QRadioButton>(IDC_TARGET_DEVICE);
    EXPECT_FALSE(device->isEnabled());
    EXPECT_FALSE(device->isChecked());
    EXPECT_TRUE(SettingsControl<QRadioButton>(IDC_TARGET_FILE)->isChecked());
    EXPECT_TRUE(SettingsControl<QRadioButton>(IDC_TARGET_FILE)->isEnabled());
    EXPECT_EQ(SettingsControl<QComboBox>(IDC_DEVICE_LIST)->count(), 0);
    EXPECT_FALSE(SettingsControl(IDC_DEVICE_LIST)->isEnabled());
    EXPECT_FALSE(Shown(SettingsControl(IDC_DEVICE_WARNING)));
    EXPECT_TRUE(SettingsControl(IDC_FOLDER)->isEnabled());
    EXPECT_TRUE(SettingsControl(IDC_BROWSE_FOLDER)->isEnabled());
    // When the enumeration finds nothing, the page keeps no devices.
    EXPECT_TRUE(RecordingDevices().empty());
}

TEST_F(SettingsPageTest, WithDevicesTheFirstDeviceIsChosenAndTheWarningIsRed) {
    const auto devices = TwoDevices();
    Show(devices);
    EXPECT_TRUE(SettingsControl<QRadioButton>(IDC_TARGET_DEVICE)->isChecked());
    EXPECT_TRUE(SettingsControl(IDC_TARGET_DEVICE)->isEnabled());
    auto* list = SettingsControl<QComboBox>(IDC_DEVICE_LIST);
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(list->itemText(0), QStringLiteral("/dev/sr0 (DVD RW)"));
    EXPECT_EQ(list->itemText(1), QStringLiteral("/dev/sdb (USB stick, 8 GB)"));
    // Optical recorders and USB drives carry different pictures.
    const QImage optical = list->itemIcon(0).pixmap(16, 16).toImage();
    const QImage usb = list->itemIcon(1).pixmap(16, 16).toImage();
    EXPECT_FALSE(optical.isNull());
    EXPECT_FALSE(usb.isNull());
    EXPECT_NE(optical, usb);
    EXPECT_TRUE(list->isEnabled());

    auto* warning = SettingsControl<QLabel>(IDC_DEVICE_WARNING);
    EXPECT_TRUE(Shown(warning));
    EXPECT_EQ(warning->palette().color(QPalette::Active, QPalette::WindowText), QColor(Qt::red));
    // The file radio keeps the default colour, so the warning's red comes from its own listing and
    // not from a palette applied to the whole page.
    EXPECT_NE(SettingsControl(IDC_TARGET_FILE)->palette().color(QPalette::Active, QPalette::WindowText),
              QColor(Qt::red))
        << "only the listed controls are drawn in red";
    // With the device target chosen, the folder field and its browse button are disabled, because
    // the image then goes to a temporary file.
    EXPECT_FALSE(SettingsControl(IDC_FOLDER)->isEnabled());
    EXPECT_FALSE(SettingsControl(IDC_BROWSE_FOLDER)->isEnabled());
    // The page must hold the same shared device objects it was given; a vector of shared_ptr
    // compares its elements pointer by pointer.
    EXPECT_EQ(RecordingDevices(), devices);
}

TEST_F(SettingsPageTest, AFailingEnumerationOffersWhatItFoundBefore) {
    const auto devices = TwoDevices();
    // Only the first device is handed over, together with a failure code; the page still lists
    // that device and selects the device target.
    Show({devices[0]}, ERROR_GEN_FAILURE);
    EXPECT_EQ(SettingsControl<QComboBox>(IDC_DEVICE_LIST)->count(), 1);
    EXPECT_TRUE(SettingsControl<QRadioButton>(IDC_TARGET_DEVICE)->isChecked());
    EXPECT_TRUE(answers.boxes.empty()) << "listing failures are only traced";
}

TEST_F(SettingsPageTest, TheTargetRadiosSwitchTheControlsOfEachTarget) {
    Show(TwoDevices());
    // Each radio switches the controls of both targets; the device radio stays enabled after
    // switching away, so the user can switch back.
    ClickRadio(IDC_TARGET_FILE);
    EXPECT_FALSE(SettingsControl(IDC_DEVICE_LIST)->isEnabled());
    EXPECT_FALSE(Shown(SettingsControl(IDC_DEVICE_WARNING)));
    EXPECT_TRUE(SettingsControl(IDC_FOLDER)->isEnabled());
    EXPECT_TRUE(SettingsControl(IDC_BROWSE_FOLDER)->isEnabled());
    EXPECT_TRUE(SettingsControl(IDC_TARGET_DEVICE)->isEnabled());

    ClickRadio(IDC_TARGET_DEVICE);
    EXPECT_TRUE(SettingsControl(IDC_DEVICE_LIST)->isEnabled());
    EXPECT_TRUE(Shown(SettingsControl(IDC_DEVICE_WARNING)));
    EXPECT_FALSE(SettingsControl(IDC_FOLDER)->isEnabled());
}

TEST_F(SettingsPageTest, TheImageKindListHasTheThreeKindsAndDrivesTheConfigurationControls) {
    Show();
    auto* kinds = SettingsControl<QComboBox>(IDC_IMAGE_KIND);
    ASSERT_EQ(kinds->count(), 3);
    // Items follow the order of the kind values, and each item's data equals its index, so
    // BiosImage sits at index 0 and is the default.
    const unsigned texts[] = {IDS_KIND_BIOS, IDS_KIND_UEFI, IDS_KIND_UEFI_NOCONFIG};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kinds->itemText(i), Text(texts[i]));
        EXPECT_EQ(kinds->itemData(i).toInt(), i);
    }
    EXPECT_EQ(kinds->currentIndex(), 0);
    EXPECT_EQ(GetContext()->GetImageKind(), BiosImage);
    EXPECT_TRUE(SettingsControl(IDC_CONFIG_FILE)->isEnabled());

    // Choosing a kind writes it to the context at once, before Next is pressed.
    ChooseKind(UefiImageNoConfig);
    EXPECT_EQ(GetContext()->GetImageKind(), UefiImageNoConfig);
    EXPECT_FALSE(SettingsControl(IDC_CONFIG_FILE)->isEnabled());
    EXPECT_FALSE(SettingsControl(IDC_BROWSE_CONFIG)->isEnabled());

    ChooseKind(UefiImage);
    EXPECT_EQ(GetContext()->GetImageKind(), UefiImage);
    EXPECT_TRUE(SettingsControl(IDC_CONFIG_FILE)->isEnabled());
    EXPECT_TRUE(SettingsControl(IDC_BROWSE_CONFIG)->isEnabled());
}

TEST_F(SettingsPageTest, KindWithoutConfigurationNeverReadsTheConfigurationField) {
    Show();
    ChooseFileTarget(ImageFolder());
    ChooseKind(UefiImageNoConfig);
    // The named file does not exist, yet Next still moves to the progress page, because this kind
    // never reads the field.
    SetConfig(dir / "no such file.deri");
    EXPECT_EQ(Settings().OnWizardNext(), static_cast<int>(IDD_PROGRESS));
    EXPECT_TRUE(answers.boxes.empty());
}

TEST_F(SettingsPageTest, TheBrowseButtonsFillTheirFieldsAndCancellingEmptiesThem) {
    Show();
    // The recorded dialog answers with this path instead of opening a real dialog.
    answers.fileAnswer = QString::fromStdString(dir / "machine.deri");
    QTest::mouseClick(SettingsControl<QPushButton>(IDC_BROWSE_CONFIG), Qt::LeftButton);
    ASSERT_EQ(answers.fileDialogs.size(), 1u);
    // The configuration browse button opens a file-open dialog with the deri suffix and with the
    // resource filter converted to Qt's syntax.
    EXPECT_EQ(answers.fileDialogs[0].kind, wizardui::FileDialogRequest::OpenFile);
    EXPECT_EQ(answers.fileDialogs[0].defaultSuffix, QStringLiteral("deri"));
    EXPECT_EQ(answers.fileDialogs[0].filter,
              wizardui::ConvertFileFilter(i18n::LoadResourceString(IDS_CONFIG_FILTER)));
    EXPECT_EQ(SettingsControl<QLineEdit>(IDC_CONFIG_FILE)->text(), answers.fileAnswer);

    answers.fileAnswer = QString::fromStdString(dir.path());
    QTest::mouseClick(SettingsControl<QPushButton>(IDC_BROWSE_FOLDER), Qt::LeftButton);
    ASSERT_EQ(answers.fileDialogs.size(), 2u);
    EXPECT_EQ(answers.fileDialogs[1].kind, wizardui::FileDialogRequest::Folder);
    EXPECT_EQ(SettingsControl<QLineEdit>(IDC_FOLDER)->text(), answers.fileAnswer);

    // An empty answer acts as a cancelled dialog; both fields are then emptied rather than left as
    // they were.
    answers.fileAnswer.clear();
    QTest::mouseClick(SettingsControl<QPushButton>(IDC_BROWSE_CONFIG), Qt::LeftButton);
    QTest::mouseClick(SettingsControl<QPushButton>(IDC_BROWSE_FOLDER), Qt::LeftButton);
    EXPECT_TRUE(SettingsControl<QLineEdit>(IDC_CONFIG_FILE)->text().isEmpty());
    EXPECT_TRUE(SettingsControl<QLineEdit>(IDC_FOLDER)->text().isEmpty());
}

// One refused Next: the kind, the folder and configuration typed in, and the message the error box
// must carry.
struct RefusalCase {
    const char* name;
    int kind;
    std::string folder; // below the test folder; "" leaves the field empty
    std::string config; // below the test folder; "" leaves the field empty
    // The expected message: the description of `code`, or string 140 when `refused`.
    DWORD code;
    bool refused;
};

// Makes gtest name a parameter by its case name instead of dumping its bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class NextRefusalTest : public SettingsPageTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(NextRefusalTest, ShowsTheReasonInTheErrorBoxAndStays) {
    const RefusalCase& c = GetParam();
    // Every case starts from the same files: valid UEFI and BIOS configurations, one that is not a
    // configuration at all, one with a changed first character, and a plain file to sit where a
    // folder is expected.
    WriteFile(dir / "out/uefi.deri", UefiConfig());
    WriteFile(dir / "out/bios.deri", BiosConfig());
    WriteFile(dir / "out/broken.deri", "not a configuration file");
    std::string wrongSignature = UefiConfig();
    // Only the first character differs from a valid UEFI configuration, and the page reports this
    // as a wrong signature.
    wrongSignature[0] = 'X';
    WriteFile(dir / "out/signature.deri", wrongSignature);
    WriteFile(dir / "a file", "x");
    Show();
    ChooseKind(c.kind);
    // An empty name leaves the field empty instead of filling it with the test folder itself.
    ChooseFileTarget(c.folder.empty() ? std::string() : dir / c.folder);
    SetConfig(c.config.empty() ? std::string() : dir / c.config);

    ClickNext();
    // Each refusal raises exactly one box, owned by the sheet, with the product name as caption
    // and only an OK button.
    ASSERT_EQ(answers.boxes.size(), 1u);
    const auto& box = answers.boxes[0];
    EXPECT_EQ(box.text, c.refused ? Text(IDS_CONFIG_REFUSED) : Description(c.code));
    EXPECT_EQ(box.caption, QStringLiteral("Corvane"));
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    EXPECT_EQ(answers.owners[0], wizard.get()) << "the box belongs to the sheet";
    // The sheet stays on the settings page, and whatever was typed is left in the fields.
    EXPECT_EQ(wizard->currentId(), static_cast<int>(IDD_SETTINGS));
    EXPECT_EQ(SettingsControl<QLineEdit>(IDC_CONFIG_FILE)->text().toStdString(),
              c.config.empty() ? std::string() : dir / c.config)
        << "input is kept";
    // A refused Next leaves no image file behind in the folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "out/rescue.iso"));
}

// The last argument names each instance after its case, giving names such as
// Refusals/NextRefusalTest.ShowsTheReasonInTheErrorBoxAndStays/EmptyFolder; a folder that is a
// plain file must give the same code as a missing folder, and the two cross-kind cases expect the
// refusal string rather than an error description.
INSTANTIATE_TEST_SUITE_P(
    Refusals, NextRefusalTest,
    ::testing::Values(
        RefusalCase{"EmptyFolder", UefiImageNoConfig, "", "", ERROR_BAD_PATHNAME, false},
        RefusalCase{"MissingFolder", UefiImageNoConfig, "missing", "", ERROR_PATH_NOT_FOUND, false},
        RefusalCase{"FolderIsAFile", UefiImageNoConfig, "a file", "", ERROR_PATH_NOT_FOUND, false},
        RefusalCase{"EmptyConfiguration", UefiImage, "out", "", ERROR_BAD_PATHNAME, false},
        RefusalCase{"InvalidConfiguration", UefiImage, "out", "out/broken.deri", ERROR_INVALID_PARAMETER,
                    false},
        RefusalCase{"WrongSignature", BiosImage, "out", "out/signature.deri", FDE_E_WRONG_SIGNATURE, false},
        RefusalCase{"UefiConfigurationForBios", BiosImage, "out", "out/uefi.deri", 0, true},
        RefusalCase{"BiosConfigurationForUefi", UefiImage, "out", "out/bios.deri", 0, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// With the device target the folder text is ignored, and the image goes to a per-user folder under
// the temporary folder; for uid 1000 this is tmp/corvane-1000/rescue.iso below the test folder.
TEST_F(SettingsPageTest, NextStoresTheChosenDeviceAndThePrivateTemporaryImage) {
    auto devices = TwoDevices();
    Show(devices);
    ChooseKind(UefiImageNoConfig);
    // The second device is chosen, which shows that the page stores the selected device and not
    // simply the first one.
    SettingsControl<QComboBox>(IDC_DEVICE_LIST)->setCurrentIndex(1);
    SettingsControl<QLineEdit>(IDC_FOLDER)->setText(QString::fromStdString(dir / "ignored"));
    EXPECT_EQ(Settings().OnWizardNext(), static_cast<int>(IDD_PROGRESS));
    const auto context = GetContext();
    EXPECT_EQ(context->GetDevice(), devices[1]);
    EXPECT_EQ(context->GetImageKind(), UefiImageNoConfig);
    EXPECT_EQ(platform::to_utf8(context->GetImagePath()),
              dir / ("tmp/corvane-" + std::to_string(::getuid()) + "/rescue.iso"));
}

TEST_F(SettingsPageTest, NextStoresTheImageFileInTheFolderWithOneSeparator) {
    Show(TwoDevices());
    ChooseKind(UefiImageNoConfig);
    // The same folder typed with and without a trailing slash must give the single path
    // out/rescue.iso, never out//rescue.iso.
    for (const std::string& typed : {ImageFolder(), ImageFolder() + "/"}) {
        ChooseFileTarget(typed);
        EXPECT_EQ(Settings().OnWizardNext(), static_cast<int>(IDD_PROGRESS)) << typed;
        EXPECT_EQ(platform::to_utf8(GetContext()->GetImagePath()), dir / "out/rescue.iso") << typed;
        EXPECT_EQ(GetContext()->GetDevice(), nullptr);
        EXPECT_FALSE(std::filesystem::exists(dir / "out/rescue.iso")) << "the probe file is removed again";
    }
}

TEST_F(SettingsPageTest, AnExistingImageFileIsAcceptedAndLeftForTheJob) {
    // An old image is already in the folder; Next accepts the folder and leaves the file
    // unchanged, so replacing it is left to the job.
    WriteFile(dir / "out/rescue.iso", "old image");
    Show();
    ChooseKind(UefiImageNoConfig);
    ChooseFileTarget(dir / "out");
    EXPECT_EQ(Settings().OnWizardNext(), static_cast<int>(IDD_PROGRESS));
    EXPECT_EQ(ReadFile(dir / "out/rescue.iso"), "old image");
    EXPECT_TRUE(answers.boxes.empty());
}

// The two checks are called directly, image path first, and each answers ERROR_SUCCESS for a valid
// BIOS configuration.
TEST_F(SettingsPageTest, AcceptedConfigurationIsHandedToTheBuilderOfTheKind) {
    WriteFile(dir / "bios.deri", BiosConfig());
    Show();
    ChooseKind(BiosImage);
    ChooseFileTarget(ImageFolder());
    SetConfig(dir / "bios.deri");
    EXPECT_EQ(Settings().ValidateImagePath(), ERROR_SUCCESS);
    EXPECT_EQ(Settings().ValidateConfigFile(), ERROR_SUCCESS);
    // The builder keeps it: the same file again is refused.
    EXPECT_EQ(Settings().ValidateConfigFile(), ERROR_FILE_NOT_FOUND);
}

// Cancel closes the sheet as rejected before any run starts, so there is no image and no box.
TEST_F(SettingsPageTest, CancelEndsTheWizardWithoutAnImage) {
    Show();
    ChooseFileTarget(ImageFolder());
    QTest::mouseClick(Button(QWizard::CancelButton), Qt::LeftButton);
    EXPECT_FALSE(wizard->isVisible());
    EXPECT_EQ(wizard->result(), QDialog::Rejected);
    EXPECT_TRUE(answers.boxes.empty()) << "nothing runs, nothing to confirm";
    EXPECT_FALSE(std::filesystem::exists(dir / "out/rescue.iso"));
}

// On the first page only Next and Cancel are visible; Back and Finish stay hidden.
TEST_F(SettingsPageTest, TheSheetShowsNextWithItsTextAndCancel) {
    Show();
    EXPECT_EQ(Button(QWizard::NextButton)->text(), Text(IDS_NEXT));
    EXPECT_TRUE(Button(QWizard::NextButton)->isVisible());
    EXPECT_TRUE(Button(QWizard::NextButton)->isEnabled());
    EXPECT_TRUE(Button(QWizard::CancelButton)->isVisible());
    EXPECT_FALSE(Button(QWizard::FinishButton)->isVisible());
    EXPECT_FALSE(Button(QWizard::BackButton)->isVisible());
}

} // namespace
} // namespace wizard_tests
