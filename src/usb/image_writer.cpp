/*
 * Writes an in-memory image onto a whole USB drive. WriteImageToUsbDrive checks that the number
 * was offered and still names the listed disk, that it is not a system disk and that the image
 * fits. It then reads the drive information, dismounts the drive's volumes and takes the drive
 * exclusively before calling WritingImageToPhysicalDrive. That function repeats the checks against
 * the open descriptor, writes sector-aligned chunks with retries, flushes, and rereads the
 * partition table. It reports progress through the callback and reports any raised error before
 * rethrowing it.
 */
#include "usb/image_writer.h"

#include "base/trace.h"
#include "platform/last_error.h"
#include "usb/block_device_info.h"
#include "usb/device_io.h"
#include "usb/drive.h"
#include "usb/mount_table.h"
#include "usb/step_events.h"
#include "usb/system_disk.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/fs.h>
#include <memory>

namespace {

constexpr const wchar_t* FN = L"resq::WritingImageToPhysicalDrive";
// Each chunk is written at most this many times, with RETRY_WAIT_MS milliseconds between attempts.
constexpr int WRITE_ATTEMPTS = 3;
constexpr unsigned RETRY_WAIT_MS = 200;

// Sets the last error from errno and raises it, so a failed ioctl surfaces with its system code.
[[noreturn]] void RaiseErrno(const wchar_t* function) {
    const DWORD code = platform::set_last_error_from_errno();
    CV_RAISE(code, function);
}

// Memory from posix_memalign must be released with free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// The checks shared by the sequence (against sysfs, before anything is touched) and the writer
// (against the open descriptor, right before the first byte).
void CheckNotSystemDisk(const std::string& name, const wchar_t* function) {
    // SystemDisks maps a kernel disk name to what it holds; here that value appears only in the
    // trace.
    const auto system = usb::SystemDisks();
    if (const auto it = system.find(name); it != system.end()) {
        TraceMessage(4, function, L"Refusing to write to %S: it is the system disk (it holds %S)",
                     name.c_str(), it->second.c_str());
        CV_RAISE(ERROR_ACCESS_DENIED, function);
    }
}

void CheckFits(std::uint64_t needed, std::uint64_t available, const std::string& name,
               const wchar_t* function) {
    if (needed > available) {
        TraceMessage(4, function, L"The image (%llu bytes) is larger than the drive %S (%llu bytes)",
                     static_cast<unsigned long long>(needed), name.c_str(),
                     static_cast<unsigned long long>(available));
        CV_RAISE(ERROR_DISK_FULL, function);
    }
}

// Checks the descriptor itself, so a disk swapped after listing is caught even though the sequence
// checked sysfs earlier. In order: an exclusive holder with an identity, the same identity read
// back from the descriptor, not a system disk, still present, nothing mounted, and the image,
// rounded up to whole sectors, fitting the device size.
void CheckTargetBeforeUse(const DriveHandle& drive, std::uint64_t imageSize, std::uint32_t sectorSize) {
    if (!drive.IsValid() || !drive.IsExclusive() || drive.Identity().name.empty()) {
        TraceMessage(4, FN, L"The drive %S is not held exclusively", drive.Path().c_str());
        CV_RAISE(ERROR_ACCESS_DENIED, FN);
    }
    const auto identity = usb::IdentityOfDescriptor(drive.Get());
    if (!identity || !(*identity == drive.Identity())) {
        TraceMessage(4, FN, L"%S is no longer the disk that was listed (disk sequence %llu)",
                     drive.Path().c_str(), static_cast<unsigned long long>(drive.Identity().diskSeq));
        CV_RAISE(ERROR_WRONG_DISK, FN);
    }
    CheckNotSystemDisk(identity->name, FN);
    const auto disk = usb::ProbeDisk(identity->name);
    if (!disk) {
        TraceMessage(4, FN, L"%S has gone", drive.Path().c_str());
        CV_RAISE(ERROR_WRONG_DISK, FN);
    }
    const auto mounts = usb::MountsOfDisk(*disk, usb::ReadMountTable());
    if (!mounts.empty()) {
        TraceMessage(4, FN, L"%S is still mounted at %S", mounts.front().mount.source.c_str(),
                     mounts.front().mount.mountPoint.c_str());
        CV_RAISE(ERROR_BUSY, FN);
    }
    std::uint64_t size = 0;
    if (usb::DeviceIo().Ioctl(drive.Get(), BLKGETSIZE64, &size) != 0)
        RaiseErrno(FN);
    // Rounded up to the sector size: a 1000-byte image on 512-byte sectors needs 1024 bytes.
    const std::uint64_t rounded = (imageSize + sectorSize - 1) / sectorSize * sectorSize;
    CheckFits(rounded, size, identity->name, FN);
}

void WriteChunks(const std::uint8_t* image, std::uint64_t imageSize, int fd, std::uint32_t sectorSize,
                 const ImageCreationCallback& callback) {
    usb::IDeviceIo& io = usb::DeviceIo();
    if (io.Seek(fd, 0) != 0) {
        const DWORD code = platform::set_last_error_from_errno();
        TraceMessage(4, FN, L"Unable to rewind image position0x 0x%08X", code);
        CV_RAISE(code, FN);
    }
    TraceMessage(2, FN, L"Writing Image...");

    // This is 64 KiB rounded up to a multiple of the sector size: 512-byte sectors give (66047 /
    // 512) * 512 = 65536.
    const std::uint32_t bufferSize = ((sectorSize + 0xFFFFu) / sectorSize) * sectorSize;
    // O_DIRECT wants the buffer aligned to the logical sector; a page is at least that.
    const std::size_t alignment = sectorSize > 4096 ? sectorSize : 4096;
    void* raw = nullptr;
    if (posix_memalign(&raw, alignment, bufferSize) != 0 || !raw) {
        TraceMessage(8, FN, L"Could not allocate disk write buffer");
        CV_RAISE(ERROR_OUTOFMEMORY, FN);
    }
    std::unique_ptr<std::uint8_t, FreeDeleter> buffer(static_cast<std::uint8_t*>(raw));
    if (reinterpret_cast<std::uintptr_t>(buffer.get()) % sectorSize != 0) {
        TraceMessage(8, FN, L"Write buffer is not aligned");
        CV_RAISE(ERROR_OUTOFMEMORY, FN);
    }

    std::uint64_t position = 0;
    while (position < imageSize) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(imageSize - position, bufferSize));
        std::memcpy(buffer.get(), image + position, chunk);
        // The tail of the last chunk is zero-filled because the write length is rounded up to
        // whole sectors, so those bytes reach the disk.
        if (chunk < bufferSize)
            std::memset(buffer.get() + chunk, 0, bufferSize - chunk);
        const std::size_t length = (chunk + sectorSize - 1) / sectorSize * sectorSize;

        // On a short or failed write the loop reports unchanged progress, seeks back to the chunk
        // start and sleeps before retrying; the third failure raises ERROR_WRITE_FAULT.
        for (int attempt = 1;; ++attempt) {
            const ssize_t written = io.Write(fd, buffer.get(), length);
            if (written >= 0 && static_cast<std::size_t>(written) == length)
                break;
            if (written >= 0) {
                TraceMessage(8, FN, L"write error. Written: %zu, expected %zu",
                             static_cast<std::size_t>(written), length);
            } else {
                const DWORD code = platform::set_last_error_from_errno();
                TraceMessage(8, FN, L"write error at sector %zu: 0x%08X",
                             static_cast<std::size_t>(position / sectorSize), code);
            }
            if (attempt == WRITE_ATTEMPTS)
                CV_RAISE(ERROR_WRITE_FAULT, FN);
            usb::Report(callback, resq::WriteImage, imageSize, position);
            TraceMessage(2, FN, L"  RETRYING...");
            if (io.Seek(fd, static_cast<off_t>(position)) != static_cast<off_t>(position)) {
                const DWORD code = platform::set_last_error_from_errno();
                TraceMessage(8, FN, L"write error: could not reset position - 0x%08X", code);
                CV_RAISE(code, FN);
            }
            io.Sleep(RETRY_WAIT_MS);
        }
        // Advancing by the rounded length keeps the position sector-aligned, so a 1000-byte image
        // ends with 1024 reported against an image size of 1000.
        position += length;
        usb::Report(callback, resq::WriteImage, imageSize, position);
    }

    // Success means the data is on the device: flush it, drop stale cached blocks, then let the
    // kernel read the new partition table (which may fail harmlessly, e.g. for a bare volume).
    if (io.Fsync(fd) != 0) {
        const DWORD code = platform::set_last_error_from_errno();
        TraceMessage(8, FN, L"Could not flush the drive: 0x%08X", code);
        CV_RAISE(code, FN);
    }
    if (io.Ioctl(fd, BLKFLSBUF, nullptr) != 0) {
        const DWORD code = platform::set_last_error_from_errno();
        TraceMessage(8, FN, L"Could not flush the drive's buffers: 0x%08X", code);
        CV_RAISE(code, FN);
    }
    io.Ioctl(fd, BLKRRPART, nullptr);
    usb::Report(callback, resq::WriteImage, imageSize, position);
}

} // namespace

void resq::WritingImageToPhysicalDrive(const std::uint8_t* imageBegin, const std::uint8_t* imageEnd,
                                       DriveHandle& drive, const DriveInformation& information,
                                       const ImageCreationCallback& callback) {
    // An empty or reversed range gives a zero-size image, which writes nothing but still goes
    // through the checks and the flushes.
    const std::uint64_t imageSize =
        imageEnd > imageBegin ? static_cast<std::uint64_t>(imageEnd - imageBegin) : 0;
    usb::Report(callback, WriteImage, imageSize, 0);
    try {
        // A missing or too-small sector size in the drive information falls back to 512.
        const std::uint32_t sectorSize = information.sectorSize >= 512 ? information.sectorSize : 512;
        CheckTargetBeforeUse(drive, imageSize, sectorSize);
        WriteChunks(imageBegin, imageSize, drive.Get(), sectorSize, callback);
    } catch (CvBase::CCvError& error) {
        usb::Report(callback, WriteImage, 0, 0, &error);
        throw;
    }
}

void resq::WriteImageToUsbDrive(const std::uint8_t* imageBegin, const std::uint8_t* imageEnd,
                                std::uint32_t driveNumber, const ImageCreationCallback& callback,
                                const usb::DiskIdentity* expected) {
    constexpr const wchar_t* SEQ = L"resq::WriteImageToUsbDrive";
    const std::uint64_t imageSize =
        imageEnd > imageBegin ? static_cast<std::uint64_t>(imageEnd - imageBegin) : 0;

    // Only a number that is bound and was offered by the last discovery may be written.
    const auto identity = usb::DriveIdentity(driveNumber);
    if (!identity || !usb::IsOffered(driveNumber)) {
        TraceMessage(4, SEQ, L"Drive %lu is not one of the USB drives offered",
                     static_cast<unsigned long>(driveNumber));
        CV_RAISE(ERROR_ACCESS_DENIED, SEQ);
    }
    const auto disk = usb::ProbeDisk(identity->name);
    // The binding, the caller's expected identity when one is given, and a fresh sysfs probe must
    // all agree on device number and disk sequence.
    if ((expected && !(*expected == *identity)) || !disk || disk->devnum != identity->devnum ||
        disk->diskSeq != identity->diskSeq) {
        TraceMessage(4, SEQ, L"Drive %lu (%S) is no longer the disk that was listed",
                     static_cast<unsigned long>(driveNumber), identity->name.c_str());
        CV_RAISE(ERROR_WRONG_DISK, SEQ);
    }
    CheckNotSystemDisk(identity->name, SEQ);
    // This compares the unrounded image size with the size sysfs reports; the rounded check
    // against the descriptor comes later.
    CheckFits(imageSize, disk->size, identity->name, SEQ);

    // Holders are released in reverse order of declaration: volumes, then the drive.
    DriveInformation information;
    // Read while the volumes are still mounted; the writer takes only the sector size from it.
    PhysicalDriveInformation(driveNumber, information, callback);
    DriveHandle drive;
    // The volumes are dismounted and held before the drive is acquired.
    std::vector<DriveHandle> volumes = DismountPhysicalDriveVolumes(driveNumber, callback);
    drive = AcquirePhysicalDrive(driveNumber, callback);
    WritingImageToPhysicalDrive(imageBegin, imageEnd, drive, information, callback);
    // On success the volume holders are closed before the drive, the same order that destruction
    // follows on an error.
    volumes.clear();
    drive.Release();
}
