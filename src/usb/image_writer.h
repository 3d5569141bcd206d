// Writing a rescue image, held whole in memory, raw onto a USB drive from sector 0.
//
// Step WriteImage events: start (total = image size, done = 0), one after each chunk and one
// before each retry of a chunk (done = position), one at the end after the data has reached the
// device (done = position, which can end a little above total since the last chunk is written
// in whole sectors), and on failure total = done = 0 with `error` set.
#pragma once
#include "usb/drive_handle.h"
#include "usb/drive_information.h"
#include "usb/drive_map.h"
#include "usb/removable.h"

#include <cstdint>

namespace resq {

// The whole sequence: checks the target (a drive the last discovery offered, still the same
// disk, `expected` when given, not the system disk, large enough), reads the drive information,
// unmounts every partition, takes the disk exclusively, writes and releases everything (volumes
// first, then the drive), also when a step fails. Raises on failure; nothing is written unless
// every check passed and every partition is unmounted.
void WriteImageToUsbDrive(const std::uint8_t* imageBegin, const std::uint8_t* imageEnd,
                          std::uint32_t driveNumber, const ImageCreationCallback& callback,
                          const usb::DiskIdentity* expected = nullptr);

// The write proper on a drive held by AcquirePhysicalDrive. Before the first byte it checks the
// holder once more: exclusive, the descriptor still the disk of the holder's identity, not the
// system disk, nothing of it mounted, large enough for the image. Chunks of 64 KiB (whole
// sectors, O_DIRECT from a sector-aligned buffer) are tried three times, 200 ms apart; the write
// ends with fsync, a buffer-cache flush and a partition-table re-read. Codes raised: 14 (buffer),
// 29 (a chunk failed three times), 5 (not exclusive, system disk), 34 (another or no disk), 170
// (something mounted), 112 (image larger than the disk), and system errors of seek and flush.
void WritingImageToPhysicalDrive(const std::uint8_t* imageBegin, const std::uint8_t* imageEnd,
                                 DriveHandle& drive, const DriveInformation& information,
                                 const ImageCreationCallback& callback);

} // namespace resq
