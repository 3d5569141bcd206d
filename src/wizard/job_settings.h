// The checks both front ends (the wizard's settings page, the command line) make before a run,
// filling the job context as they go. Results are Win32 codes.
#pragma once
#include "platform/win32.h"

#include <optional>
#include <string>

namespace wizard {

// Device target: the image goes to "rescue.iso" in the user's private temporary folder.
// Folder target: "<folder>/rescue.iso", which must be creatable there (an existing file is
// accepted and will be replaced). Sets the context's imagePath and returns 0, or returns 161
// for an empty folder, else the code of the failed creation (3 for a missing folder).
DWORD ValidateImagePath(bool deviceTarget, const std::wstring& folder);

// Reads and checks the configuration file and offers it to the builder of the context's kind.
// 0 when the kind takes no configuration or the builder accepted it; 161 when none was given;
// 2 when the builder refused it; else the code of the error the check raised.
DWORD ValidateConfigFile(const std::optional<std::wstring>& config);

// A relative path made absolute against the current folder; no link is resolved.
std::wstring AbsolutePath(const std::wstring& path);

} // namespace wizard
