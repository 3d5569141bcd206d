// Putting files into FAT volumes that lie in memory.
#pragma once
#include "rescue/byte_span.h"
#include "rescue/fat_volume.h"

#include <string>

namespace resq {

// Writes `data` as `target` into the FAT volume of the first MBR entry of type 0xEF of a hybrid
// ISO image held in memory; the image is changed in place. Prints one diagnostic line about
// the entry on standard output. Raises 87 for a bad image or MBR, 13 when the entry reaches
// beyond the image, 34 when no entry has type 0xEF, 4317 when the entry holds no FAT volume
// (nothing changed in all these cases), and the errors of the volume and file operations.
void IsoEfiPartitionAddFile(byte_span_t image, const std::wstring& target, byte_span_t data);

// Mounts the volume that fills `volume`, writes `data` as `target` (created or replaced) and
// unmounts again. The target's folder must exist.
void fat_add_file(byte_span_t volume, const std::wstring& target, byte_span_t data);

// Copies the disk file `source` as `target` into a mounted volume in 4096-byte pieces,
// creating the folders of the target path first.
void fat_add_file(fat::fs_t& fs, const std::wstring& source, const std::wstring& target);

} // namespace resq
