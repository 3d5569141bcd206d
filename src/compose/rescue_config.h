// CRescueConfig: one FDE configuration file that a user offered for a rescue image, with the
// summary the configuration check gives of it.
#pragma once
#include "platform/win32.h"
#include "rescue/fde_config.h"

#include <string>
#include <vector>

class CRescueConfig {
public:
    // Reads and checks the file at `path` (kept as given). Raises what the configuration check
    // raises: read errors, 87 for a malformed layout, 0xE6280003 or 0xE6280004.
    explicit CRescueConfig(const std::wstring& path);

    bool hasExtraArea = false;     // the file's extra area is not empty
    std::vector<BYTE> loaderBlock; // the 552-byte loader block when the file carries one
    std::wstring fullPath;         // the path as given
    std::wstring fileName;         // the part after the last path separator
};

inline CRescueConfig::CRescueConfig(const std::wstring& path) : fullPath(path) {
    const auto separator = fullPath.find_last_of(L'/');
    fileName = separator == std::wstring::npos ? fullPath : fullPath.substr(separator + 1);
    resq::FdeConfigInfo info;
    resq::FdeConfigInformation(fullPath, info);
    hasExtraArea = info.hasExtraArea;
    loaderBlock = std::move(info.loaderBlock);
}
