// Test-only image builders behind GetIsoBuilder, honouring the job's contract: Build creates
// the complete image file at the job context's imagePath (replacing any file) or raises.
//
// The file they write is a short text naming the form the real builder would produce:
// "BIOS" for kind 0, "FAT" for a UEFI image going to a USB drive, "ISO" otherwise, followed
// by the kind and the configuration used. AddConfig follows the real acceptance rules.
//
// What Build does is set with SetBuildOutcome, else by the environment variable
// CORVANE_TEST_BUILD ("fail:<code>" or "fault"), else it succeeds.
#pragma once
#include "compose/iso_builder.h"
#include "platform/win32.h"

#include <string>

namespace substitutes {

enum class BuildOutcome {
    FromEnvironment,
    Succeed,
    Fail,  // writes part of the file, then raises the code
    Fault, // a write through a null pointer inside Build
};

void SetBuildOutcome(BuildOutcome outcome, DWORD code = ERROR_GEN_FAILURE);
// How many times Build of that kind has run in this process.
int BuildCount(RescueImageKind kind);

// The contents a successful substitute build writes.
std::string ExpectedImage(const std::string& form, RescueImageKind kind, const std::wstring& config);

} // namespace substitutes
