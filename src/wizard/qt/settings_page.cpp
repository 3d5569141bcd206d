/*
 * Builds the first page's controls and turns the user's choices into the job context. OnInitDialog
 * fills the device list through the DeviceSource, offers three image kinds, and checks the device
 * radio when there is a device and the file radio otherwise. UpdateControls and OnImageKindChanged
 * then keep the enabled controls in step with the radios and the kind. The kind reaches the
 * context as soon as it is picked, but the target is stored only by OnWizardNext once both
 * validators pass; it uses the combo position as an index into RecordingDevices(), so the two must
 * stay in the same order.
 */
#include "wizard/qt/settings_page.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "compose/iso_builder.h"
#include "recording/job_context.h"
#include "wizard/job_settings.h"
#include "wizard/qt/dialogs.h"
#include "wizard/qt/wizard_sheet.h"
#include "wizard/resource_ids.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// There is no catch here, so an error from the lookup reaches the caller.
QString Text(unsigned id) {
    return ToQString(i18n::LoadResourceString(id));
}

QIcon SmallIcon(unsigned id) {
    try {
        // The icon's file path is looked up by its resource id.
        return QIcon(QString::fromStdString(i18n::ResourceImagePath(i18n::ImageResource::Icon, id)));
    } catch (CvBase::CCvError& error) {
        // A missing picture costs the list its icons, not the wizard.
        TraceMessage(CvBase::TRACE_WARNING, L"CSettingsPage::OnInitDialog", L"%s", error.GetDump());
        return QIcon();
    }
}

} // namespace

CSettingsPage::DeviceSource CSettingsPage::DefaultDeviceSource() {
    // Fills the given list with both device types through EnumerateRecordingDevices.
    return [](RecordingDeviceList& list) { EnumerateRecordingDevices({OpticalRecorder, UsbDrive}, list); };
}

CSettingsPage::CSettingsPage(DeviceSource devices, QWidget* parent)
    : CBasePP(IDD_SETTINGS, parent), deviceSource(std::move(devices)) {
    BuildControls();
    // The warning is always red; UpdateControls only shows or hides it.
    AddRedControl(IDC_DEVICE_WARNING);
}

void CSettingsPage::BuildControls() {
    auto* intro = MakeControl<QLabel>(1101);
    intro->setText(DialogText(1101));
    intro->setWordWrap(true);

    auto* target = new QGroupBox(DialogText(1104), this);
    // The group box is not made through MakeControl, so it gets its number as its object name
    // here.
    target->setObjectName(QStringLiteral("1104"));
    targetDevice = MakeControl<QRadioButton>(IDC_TARGET_DEVICE);
    targetDevice->setText(DialogText(IDC_TARGET_DEVICE));
    devices = MakeControl<QComboBox>(IDC_DEVICE_LIST);
    // Small icons, and a combo box at least 24 characters wide however short the device names are.
    devices->setIconSize(QSize(16, 16));
    devices->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    devices->setMinimumContentsLength(24);
    auto* warning = MakeControl<QLabel>(IDC_DEVICE_WARNING);
    warning->setText(DialogText(IDC_DEVICE_WARNING));
    warning->setWordWrap(true);
    targetFile = MakeControl<QRadioButton>(IDC_TARGET_FILE);
    targetFile->setText(DialogText(IDC_TARGET_FILE));
    folder = MakeControl<QLineEdit>(IDC_FOLDER);
    auto* browseFolder = MakeControl<QPushButton>(IDC_BROWSE_FOLDER);
    browseFolder->setText(DialogText(IDC_BROWSE_FOLDER));

    auto* targetLayout = new QGridLayout(target);
    targetLayout->addWidget(targetDevice, 0, 0, 1, 2);
    targetLayout->addWidget(devices, 1, 0, 1, 2);
    targetLayout->addWidget(warning, 2, 0, 1, 2);
    targetLayout->addWidget(targetFile, 3, 0, 1, 2);
    targetLayout->addWidget(folder, 4, 0);
    targetLayout->addWidget(browseFolder, 4, 1);
    targetLayout->setColumnStretch(0, 1);

    auto* kindLabel = MakeControl<QLabel>(1102);
    kindLabel->setText(DialogText(1102));
    imageKind = MakeControl<QComboBox>(IDC_IMAGE_KIND);
    // The buddies let each label's mnemonic move focus to its field.
    kindLabel->setBuddy(imageKind);
    auto* configLabel = MakeControl<QLabel>(1103);
    configLabel->setText(DialogText(1103));
    configFile = MakeControl<QLineEdit>(IDC_CONFIG_FILE);
    configLabel->setBuddy(configFile);
    auto* browseConfig = MakeControl<QPushButton>(IDC_BROWSE_CONFIG);
    browseConfig->setText(DialogText(IDC_BROWSE_CONFIG));

    auto* choices = new QGridLayout;
    choices->addWidget(kindLabel, 0, 0, 1, 2);
    choices->addWidget(imageKind, 1, 0, 1, 2);
    choices->addWidget(configLabel, 2, 0, 1, 2);
    choices->addWidget(configFile, 3, 0);
    choices->addWidget(browseConfig, 3, 1);
    choices->setColumnStretch(0, 1);

    auto* page = new QVBoxLayout(this);
    page->addWidget(intro);
    page->addWidget(target);
    page->addLayout(choices);
    page->addStretch(1);

    // Both radios are in one group box, so they exclude each other.
    connect(targetDevice, &QRadioButton::toggled, this, [this] { UpdateControls(); });
    // activated fires only on a user's choice, not on the setCurrentIndex in OnInitDialog, which
    // is why OnInitDialog stores BiosImage in the context itself.
    connect(imageKind, &QComboBox::activated, this, [this] { OnImageKindChanged(); });
    connect(browseFolder, &QPushButton::clicked, this,
            [this] { Guarded(L"CSettingsPage::OnBrowse", [this] { OnBrowse(IDC_BROWSE_FOLDER); }); });
    connect(browseConfig, &QPushButton::clicked, this,
            [this] { Guarded(L"CSettingsPage::OnBrowse", [this] { OnBrowse(IDC_BROWSE_CONFIG); }); });
}

bool CSettingsPage::OnInitDialog() {
    CFuncTraceContext trace(L"CSettingsPage::OnInitDialog", CV_WFILE, __LINE__);
    RecordingDeviceList& list = RecordingDevices();
    try {
        // Cleared before filling, so showing the page again does not add devices twice; if the
        // source raises, the devices it added before are still offered.
        list.clear();
        deviceSource(list);
    } catch (CvBase::CCvError& error) {
        trace.Trace(CvBase::TRACE_WARNING, L"%s", error.GetDump());
    }

    devices->clear();
    if (!list.empty()) {
        // Icons are loaded only when there are devices to show; any device that is not an optical
        // recorder gets the USB icon.
        const QIcon usb = SmallIcon(IDI_USB_DRIVE);
        const QIcon optical = SmallIcon(IDI_OPTICAL_RECORDER);
        // An item's position is the device's position in the list; Next relies on it.
        for (std::size_t i = 0; i < list.size(); ++i) {
            devices->addItem(list[i]->GetType() == OpticalRecorder ? optical : usb,
                             ToQString(list[i]->GetName()), QVariant::fromValue(static_cast<qulonglong>(i)));
        }
        devices->setCurrentIndex(0);
    }

    imageKind->clear();
    imageKind->addItem(Text(IDS_KIND_BIOS), static_cast<int>(BiosImage));
    imageKind->addItem(Text(IDS_KIND_UEFI), static_cast<int>(UefiImage));
    imageKind->addItem(Text(IDS_KIND_UEFI_NOCONFIG), static_cast<int>(UefiImageNoConfig));
    imageKind->setCurrentIndex(0);
    // Kept in step with the first item (BIOS) selected above, since no activated signal fires for
    // it.
    GetContext()->SetImageKind(BiosImage);

    // With an empty list, the file target is the only choice, and UpdateControls also disables the
    // device radio.
    if (!list.empty()) {
        targetDevice->setChecked(true);
    } else {
        targetFile->setChecked(true);
    }
    UpdateControls();
    return true;
}

bool CSettingsPage::OnSetActive() {
    UpdateWizardButtons();
    return true;
}

void CSettingsPage::UpdateWizardButtons() {
    CFuncTraceContext trace(L"CSettingsPage::UpdateWizardButtons", CV_WFILE, __LINE__);
    if (CWizard* sheet = GetSheet()) {
        sheet->SetWizardButtons(PSWIZB_NEXT);
        sheet->SetNextText(Text(IDS_NEXT));
        sheet->ShowWizardButtons(PSWIZB_CANCEL, PSWIZB_CANCEL);
    }
}

void CSettingsPage::UpdateControls() {
    // The device list and the warning follow the device radio; the folder and its button follow
    // the opposite choice. The configuration controls depend only on the kind.
    const bool deviceTarget = targetDevice->isChecked();
    EnableControl(IDC_TARGET_DEVICE, !RecordingDevices().empty());
    EnableControl(IDC_DEVICE_LIST, deviceTarget);
    ShowControl(IDC_DEVICE_WARNING, deviceTarget);
    EnableControl(IDC_FOLDER, !deviceTarget);
    EnableControl(IDC_BROWSE_FOLDER, !deviceTarget);
}

void CSettingsPage::OnImageKindChanged() {
    const int kind = imageKind->currentData().toInt();
    GetContext()->SetImageKind(kind);
    // UefiImageNoConfig disables the configuration-file controls but keeps the text in the field.
    EnableControl(IDC_BROWSE_CONFIG, kind != UefiImageNoConfig);
    EnableControl(IDC_CONFIG_FILE, kind != UefiImageNoConfig);
}

void CSettingsPage::OnBrowse(unsigned id) {
    wizardui::FileDialogRequest request;
    QLineEdit* field = nullptr;
    if (id == IDC_BROWSE_CONFIG) {
        request.kind = wizardui::FileDialogRequest::OpenFile;
        request.defaultSuffix = QStringLiteral("deri");
        request.filter = wizardui::ConvertFileFilter(i18n::LoadResourceString(IDS_CONFIG_FILTER));
        field = configFile;
    } else if (id == IDC_BROWSE_FOLDER) {
        request.kind = wizardui::FileDialogRequest::Folder;
        field = folder;
    } else {
        return;
    }
    // The dialog's answer always replaces the field, so an empty answer leaves the field empty.
    field->setText(wizardui::ShowFileDialog(this, request));
}

DWORD CSettingsPage::ValidateImagePath() {
    // The validator is told whether the device target is on, and gets the folder text as a wide
    // string.
    return wizard::ValidateImagePath(targetDevice->isChecked(), FromQString(folder->text()));
}

DWORD CSettingsPage::ValidateConfigFile() {
    return wizard::ValidateConfigFile(FromQString(configFile->text()));
}

int CSettingsPage::OnWizardNext() {
    try {
        // The path is checked first, and the configuration file only when the path passes; the
        // first failing code is raised into the catch below.
        DWORD code = ValidateImagePath();
        if (code == ERROR_SUCCESS) {
            code = ValidateConfigFile();
        }
        if (code != ERROR_SUCCESS) {
            CV_RAISE(code, L"CSettingsPage::OnWizardNext");
        }
        if (targetDevice->isChecked()) {
            const RecordingDeviceList& list = RecordingDevices();
            const int position = devices->currentIndex();
            if (position < 0 || static_cast<std::size_t>(position) >= list.size()) {
                // The device target with nothing chosen; never fall back to another target.
                CV_RAISE(ERROR_INVALID_PARAMETER, L"CSettingsPage::OnWizardNext");
            }
            // The combo position indexes the device list directly: for example, position 1 stores
            // list[1] in the job context.
            GetContext()->SetDevice(list[static_cast<std::size_t>(position)]);
        } else {
            GetContext()->SetDevice(nullptr);
        }
        return IDD_PROGRESS;
    } catch (CvBase::CCvError& error) {
        const DWORD code = error.GetCode();
        // ERROR_FILE_NOT_FOUND gets the configuration-refused text; any other code gets its system
        // message.
        ShowErrorMessage(code == ERROR_FILE_NOT_FOUND ? Text(IDS_CONFIG_REFUSED)
                                                      : ToQString(CvBase::FormatErrorMessage(code)));
        // Staying on this page leaves every field as the user set it.
        return IDD_SETTINGS;
    }
}

bool CSettingsPage::OnWizardFinish() {
    CFuncTraceContext trace(L"CSettingsPage::OnWizardFinish", CV_WFILE, __LINE__);
    return true;
}

int CSettingsPage::nextId() const {
    // Always the progress page; whether the wizard actually leaves this page is decided by
    // OnWizardNext.
    return IDD_PROGRESS;
}
