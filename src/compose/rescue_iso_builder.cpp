/*
 * Implements the per-kind image builder. AddConfig stores suitable configurations without
 * duplicates, and Build uses the first of them. For BIOS, Build hands that configuration to
 * CMbrIso. For the UEFI kinds it assembles the file list and writes a FAT image or an El Torito
 * ISO, chosen by the job context's device. GetIsoBuilder creates one builder per kind on first
 * request and then keeps returning it.
 */
#include "compose/rescue_iso_builder.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "compose/mbr_iso.h"
#include "compose/rescue_file_table.h"
#include "platform/text.h"
#include "recording/job_context.h"
#include "rescue/el_torito.h"

#include <algorithm>
#include <mutex>
#include <unistd.h>

namespace {

// BIOS needs both an extra area and a loader block; UEFI needs no extra area. UefiImageNoConfig
// falls to the default, so its builder never accepts a configuration and its images never carry
// fde.cfg.
bool suits(RescueImageKind kind, const CRescueConfig& config) {
    switch (kind) {
    case BiosImage:
        return config.hasExtraArea && !config.loaderBlock.empty();
    case UefiImage:
        return !config.hasExtraArea;
    default:
        return false;
    }
}

} // namespace

CRescueIsoBuilder::CRescueIsoBuilder(RescueImageKind kind, std::wstring installFolder)
    : kind_(kind), installFolder_(std::move(installFolder)) {}

bool CRescueIsoBuilder::AddConfig(const CRescueConfig& config) {
    if (!suits(kind_, config))
        return false;
    // Duplicates are found by exact path text; the same file reached by a different path counts as
    // new.
    const bool known = std::any_of(configs_.begin(), configs_.end(), [&](const CRescueConfig& accepted) {
        return accepted.fullPath == config.fullPath;
    });
    if (known)
        return false;
    configs_.push_back(config);
    return true;
}

void CRescueIsoBuilder::Build() {
    const auto context = GetContext();
    if (kind_ == BiosImage) {
        if (configs_.empty()) {
            TraceMessage(CvBase::TRACE_WARNING, L"CIsoBuilder::Build",
                         L"No configuration accepted for the BIOS image");
            CV_RAISE(CVR_E_NO_BIOS_CONFIGURATION, L"CIsoBuilder::Build");
        }
        // Only the oldest accepted configuration is built; later ones stay in configs_ unused.
        CMbrIso(configs_.front(), installFolder_).Create();
        return;
    }

    const std::vector<resq::ImageFile> files =
        RescueImageFiles(installFolder_, configs_.empty() ? nullptr : &configs_.front());
    const std::wstring imagePath = context->GetImagePath();
    // An old image must not outlive a failed build; a missing one is no failure.
    ::unlink(platform::to_utf8(imagePath).c_str());
    const auto device = context->GetDevice();
    // A context without a device gets the El Torito ISO form.
    if (device && device->GetType() == UsbDrive)
        resq::CreateEfiFatImageFile(files, imagePath);
    else
        resq::CreateElToritoIsoImage(RescueVolumeName, files, imagePath);
}

std::shared_ptr<CIsoBuilder> GetIsoBuilder(RescueImageKind kind) {
    constexpr int kinds = 3;
    // Range check before indexing the static arrays; any other value gets an empty pointer.
    if (kind < BiosImage || kind > UefiImageNoConfig)
        return {};
    static std::once_flag once[kinds];
    static std::shared_ptr<CIsoBuilder> builders[kinds];
    // A failure to find the installation folder leaves the builder uncreated for a later try.
    std::call_once(once[kind], [kind] {
        builders[kind] = std::make_shared<CRescueIsoBuilder>(kind, GetCurrentFolder());
    });
    return builders[kind];
}
