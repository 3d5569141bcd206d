// The BIOS rescue image: a copy of the installed hybrid template "mbr/ziz-rescue.iso" with the
// loader configuration of the machine written as "TBLCFG.DAT" into the FAT volume of the
// template's first MBR entry of type 0xEF, in place.
#pragma once
#include "compose/rescue_config.h"

#include <string>

// The installation folder: the folder of the running executable, canonical, without a
// trailing '/'. Raises the last error when the executable's path cannot be had
// ("GetCurrentFolder").
std::wstring GetCurrentFolder();

class CMbrIso {
public:
    // `installFolder` holds the template; by default the running executable's folder.
    explicit CMbrIso(const CRescueConfig& config, std::wstring installFolder = GetCurrentFolder());

    // Copies the template to the job context's imagePath (replacing a file there) and adds the
    // configuration's loader block as TBLCFG.DAT. A template that cannot be copied raises its
    // Win32 error (2 when it is missing) and creates nothing; later failures (no 0xEF entry,
    // no FAT volume in it, no room) leave the copy at imagePath.
    void Create();

private:
    CRescueConfig config_;
    std::wstring installFolder_;
};
