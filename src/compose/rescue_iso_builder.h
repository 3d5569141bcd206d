// The image builder of the product: one per rescue image kind (GetIsoBuilder), building from
// the installed files of the installation folder.
#pragma once
#include "compose/iso_builder.h"
#include "compose/rescue_config.h"
#include "platform/win32.h"

#include <string>
#include <vector>

// A BIOS image was asked for while no configuration with a loader block had been accepted.
inline constexpr DWORD CVR_E_NO_BIOS_CONFIGURATION = 0xE6280010u;

// Volume name of the UEFI ISO image.
inline constexpr const wchar_t* RescueVolumeName = L"CVN rescue disk";

class CRescueIsoBuilder : public CIsoBuilder {
public:
    // `installFolder` holds the boot files and the BIOS template (GetIsoBuilder passes the
    // running executable's folder).
    CRescueIsoBuilder(RescueImageKind kind, std::wstring installFolder);

    bool AddConfig(const CRescueConfig& config) override;
    // BIOS: the template with the first configuration's loader block (CMbrIso); refused with
    // CVR_E_NO_BIOS_CONFIGURATION when none was accepted. UEFI: the old image file is deleted,
    // then the 14 installed files and the first configuration as fde.cfg go into a bare FAT32
    // volume (USB drive in the job context) or an El Torito ISO image (anything else). A
    // missing installed file fails before anything is written.
    void Build() override;

    RescueImageKind GetKind() const { return kind_; }
    const std::vector<CRescueConfig>& GetConfigs() const { return configs_; }
    const std::wstring& GetInstallFolder() const { return installFolder_; }

private:
    const RescueImageKind kind_;
    std::vector<CRescueConfig> configs_; // accepted, oldest first; never emptied
    const std::wstring installFolder_;
};
