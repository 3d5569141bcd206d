// The UEFI rescue image: an EFI FAT image (a FAT32 volume in memory holding the boot files),
// stored as it is for a USB drive or mastered as the single El Torito entry of an ISO image.
#pragma once
#include "rescue/iso_master.h"

#include <cstdint>
#include <string>
#include <vector>

namespace resq {

struct ImageFile {
    std::wstring source; // full path of a file on disk
    std::wstring target; // its path in the FAT volume, below the root, "\" separated
};

// The size of the EFI FAT image for a payload (the sum of the file sizes, each rounded up to
// 1 KiB): the payload rounded up to 1 MiB plus 10 MiB, and never less than 40 MiB.
std::uint64_t EfiFatImageSize(std::uint64_t payload);

// Formats `image` as a FAT32 volume of the size above and copies the files into it in list
// order (folders of the targets created, a repeated target replaced). A missing or unreadable
// source fails while the sizes are taken, before anything is formatted.
void CreateEfiFatImage(const std::vector<ImageFile>& files, std::vector<std::uint8_t>& image);

// The EFI FAT image written to `path` (replacing a file there). Nothing is written when the
// image cannot be made.
void CreateEfiFatImageFile(const std::vector<ImageFile>& files, const std::wstring& path);

// An ISO 9660 + Joliet image named `volumeName` whose only content is one El Torito entry for
// the EFI platform, without emulation, holding the EFI FAT image; the directory trees are
// empty. Written to `path`, replacing a file there. Failing mastering calls are raised with
// their HRESULT ("resq::CreateElToritoIsoImage"); a boot image that cannot be held in memory
// raises 14.
void CreateElToritoIsoImage(const std::wstring& volumeName, const std::vector<ImageFile>& files,
                            const std::wstring& path);

// Copies the stream from its current position to its end into the file at `path` (created for
// the owner only, or replaced). A stream that ends before its size raises 0x8007001E; other
// failures are raised as HRESULTs ("resq::save_stream"). A failure leaves a partial file.
void save_stream(fsi::stream_t& stream, const std::wstring& path);

} // namespace resq
