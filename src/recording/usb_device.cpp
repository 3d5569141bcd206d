/*
 * Loads the job's image file whole into memory and writes it raw onto the USB drive found at
 * discovery, using the drive number and identity kept in `device`. Images whose size needs more
 * than 32 bits are refused before any byte reaches the drive. Progress travels from the writer's
 * events through ProgressCallback into the process-wide CWriteProgress. ReportDone follows only a
 * write call that returned without raising.
 */
#include "recording/usb_device.h"

#include "base/trace.h"
#include "base/win32_objects.h"
#include "platform/last_error.h"
#include "recording/job_context.h"
#include "usb/image_writer.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace {
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
} // namespace

CUsbDevice::CUsbDevice(RemovableDevice device)
    : CRecordingDevice(UsbDrive, device.name), device(std::move(device)) {}

ImageCreationCallback CUsbDevice::ProgressCallback(CWriteProgress& progress) {
    return [&progress](const resq::ImageCreationEvent* event) {
        if (!event || event->step != resq::WriteImage)
            return;
        // Percentages only need the ratio; halve both until the total fits the report's range.
        std::uint64_t done = event->done, total = event->total;
        // Shifting both values keeps their ratio; for example total 6,000,000,000 and done
        // 3,000,000,000 need two halvings, giving 1,500,000,000 and 750,000,000, which report 50.
        while (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            done >>= 1;
            total >>= 1;
        }
        // An event whose done exceeds its total can still be too large after the halving, so it is
        // capped to keep the cast in range.
        if (done > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            done = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        progress.ReportPercent(static_cast<std::int32_t>(done), 0, static_cast<std::int32_t>(total));
    };
}

void CUsbDevice::Write() {
    CFuncTraceContext trace(L"CUsbDevice::Write", CV_WFILE, __LINE__);
    const std::wstring imagePath = GetContext()->GetImagePath();

    CvBase::CWin32File file;
    file.Open_Ex(imagePath.c_str(), GENERIC_ALL, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    DWORD high = 0;
    // INVALID_FILE_SIZE is also a real low word of some sizes, so only a last error set by GetSize
    // marks a failure.
    SetLastError(ERROR_SUCCESS);
    const DWORD size = file.GetSize(&high);
    if (size == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS)
        CV_RAISE(GetLastError(), L"CUsbDevice::Write");
    if (high != 0) {
        // Only the low 32 bits would be written otherwise: a cut image that looks written.
        trace.Trace(4, L"The image %s is 4 GiB or larger", imagePath.c_str());
        CV_RAISE(ERROR_FILE_TOO_LARGE, L"CUsbDevice::Write");
    }
    // An empty file gives an empty vector, and the read is skipped so nothing is read into a
    // buffer of no bytes.
    std::vector<std::uint8_t> image(size);
    if (size != 0)
        file.Read_Ex(image.data(), size);
    file.Close();

    // The shared pointer keeps the reporter alive while the callback holds a reference to it.
    const auto progress = GetWriteProgress();
    trace.Trace(1, L"Writing %u bytes to drive %u", size, device.driveNumber);
    resq::WriteImageToUsbDrive(image.data(), image.data() + image.size(), device.driveNumber,
                               ProgressCallback(*progress), &device.identity);
    progress->ReportDone();
}
