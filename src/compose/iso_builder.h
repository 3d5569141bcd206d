// CIsoBuilder: makes the rescue image file of one kind for the rescue job.
//
// One builder per RescueImageKind for the whole process. The front end offers it the user's
// configuration file (AddConfig); the job calls Build. A builder keeps every configuration it
// accepted and builds with the first one.
#pragma once
#include "compose/rescue_config.h"

#include <cstdint>
#include <memory>

enum RescueImageKind : std::int32_t {
    BiosImage = 0,         // the installed BIOS template with the loader configuration
    UefiImage = 1,         // UEFI image with the configuration file on it
    UefiImageNoConfig = 2, // UEFI image without configuration
};

class CIsoBuilder {
public:
    virtual ~CIsoBuilder() = default;

    // true when the configuration was appended; false when it does not suit this kind (BIOS:
    // needs an extra area and a loader block; UEFI: needs no extra area; UEFI without
    // configuration: accepts nothing) or when one with the same fullPath was accepted before.
    // Never raises.
    virtual bool AddConfig(const CRescueConfig& config) = 0;

    // Creates the complete image file at the job context's imagePath, replacing any file
    // there, and returns only when the file is complete. For the UEFI kinds the form follows
    // the job context's device: a bare EFI FAT volume for a USB drive, an El Torito ISO image
    // otherwise. Raises CvBase::CCvError on failure.
    virtual void Build() = 0;
};

// The process's builder of that kind, made on first use (thread-safe) and kept until exit;
// empty for any value that is not a RescueImageKind.
std::shared_ptr<CIsoBuilder> GetIsoBuilder(RescueImageKind kind);
