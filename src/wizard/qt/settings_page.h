// CSettingsPage: the first page (dialog 109): the target (a device from the list, or an image
// file in a folder), the kind of rescue image and the FDE configuration file. Next checks the
// choices, writes them into the job context and moves on to the progress page; a wrong choice
// is shown in an error box and the wizard stays here with everything as the user left it.
//
// Controls: 1000 devices, 1004/1005 target radios, 1006 folder, 1011 image kind, 1012/1013
// browse buttons, 1014 configuration file, 1017 warning (red) while the device target is on.
#pragma once
#include "platform/win32.h"
#include "recording/device_list.h"
#include "wizard/qt/base_page.h"

#include <functional>

class QComboBox;
class QLineEdit;
class QRadioButton;

class CSettingsPage : public CBasePP {
public:
    // Fills the device list once, when the page is first shown. May raise; what it appended
    // before is offered.
    using DeviceSource = std::function<void(RecordingDeviceList& list)>;
    // Optical recorders, then USB drives (EnumerateRecordingDevices).
    static DeviceSource DefaultDeviceSource();

    explicit CSettingsPage(DeviceSource devices = DefaultDeviceSource(), QWidget* parent = nullptr);

    bool OnInitDialog() override;
    bool OnSetActive() override;
    // IDD_PROGRESS when the choices are valid and stored, IDD_SETTINGS otherwise.
    int OnWizardNext() override;
    int OnWizardBack() override { return 0; }
    bool OnWizardFinish() override;
    int nextId() const override;

    void UpdateWizardButtons();
    // Enables and shows the controls that go with the selected target.
    void UpdateControls();
    // Follows a change of 1011: the job context's kind and the configuration controls.
    void OnImageKindChanged();
    // 1012: folder picker into 1006; 1013: configuration-file dialog into 1014. Cancelling
    // empties the field.
    void OnBrowse(unsigned id);
    // Win32 codes; 0 when the choice is valid (and stored in the job context).
    DWORD ValidateImagePath();
    DWORD ValidateConfigFile();

private:
    void BuildControls();

    DeviceSource deviceSource;
    QComboBox* devices = nullptr;
    QRadioButton* targetDevice = nullptr;
    QRadioButton* targetFile = nullptr;
    QLineEdit* folder = nullptr;
    QComboBox* imageKind = nullptr;
    QLineEdit* configFile = nullptr;
};
