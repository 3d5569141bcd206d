/*
 * Builds the UEFI image's file list. Each table row becomes a source under the installation
 * folder, with backslashes turned to '/', and is also kept unchanged as the target. The
 * configuration, when given, comes last.
 */
#include "compose/rescue_file_table.h"

#include "base/win32_objects.h"

#include <algorithm>

std::vector<resq::ImageFile> RescueImageFiles(const std::wstring& installFolder,
                                              const CRescueConfig* config) {
    std::vector<resq::ImageFile> files;
    for (const wchar_t* row : RescueFileTable) {
        std::wstring relative = row;
        std::replace(relative.begin(), relative.end(), L'\\', L'/');
        files.push_back({JoinPath(installFolder, relative, L'/'), row});
    }
    if (config)
        files.push_back({config->fullPath, RescueConfigTarget});
    return files;
}
