// Real FAT tools as fixtures and judges: mkfs.fat makes volumes, fsck.fat and mtools read them.
#pragma once
#include "support.h"

#include <string>

namespace rescue_test {

// A volume made by mkfs.fat with the given options ("-F16 -s 2") and size in KiB.
bytes_t make_fat_volume(const TempDir& dir, const std::string& options, unsigned kib);
// fsck.fat -n on the bytes; the output when it finds something, empty when clean.
std::string fsck_problems(const TempDir& dir, const bytes_t& volume);
// The file at `fat_path` ("/efi/x.bin") of the volume, read with mcopy; false when missing.
bool mtools_read(const TempDir& dir, const bytes_t& volume, const std::string& fat_path, bytes_t& content);
// mdir listing of a folder of the volume (status 0 when the folder exists).
CommandResult mtools_dir(const TempDir& dir, const bytes_t& volume, const std::string& fat_path);

} // namespace rescue_test
