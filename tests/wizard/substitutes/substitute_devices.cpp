#include "substitutes/substitute_devices.h"

#include "base/cv_error.h"
#include "platform/text.h"
#include "recording/job_context.h"
#include "recording/write_progress.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace substitutes {
namespace {

// Raises ERROR_FILE_NOT_FOUND under the caller's function name when the image cannot be opened,
// for instance when no build wrote it.
std::vector<char> ReadImage(const wchar_t* function) {
    std::ifstream file(platform::to_utf8(GetContext()->GetImagePath()), std::ios::binary);
    if (!file) {
        CV_RAISE(ERROR_FILE_NOT_FOUND, function);
    }
    return std::vector<char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes the image in `chunks` parts, calling `after` with the bytes done after each part.
template <class After>
void WriteInChunks(const std::vector<char>& image, const std::string& target, int chunks,
                   const WritePlan& plan, const wchar_t* function, After after) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    // Rounds up so the chunks cover the image: 10 bytes in 4 chunks gives a chunk of 3, writes of
    // 3, 3, 3 and 1 bytes, and reports of 3, 6, 9 and 10.
    const std::size_t chunk = (image.size() + chunks - 1) / chunks;
    std::size_t done = 0;
    for (int i = 0; i < chunks; ++i) {
        // Checked before chunk i is written, so failAfterChunks 2 writes and reports two chunks
        // first, and 0 raises with the target already truncated but empty.
        if (plan.failAfterChunks == i) {
            CV_RAISE(ERROR_WRITE_FAULT, function);
        }
        // The min keeps the last chunk from reading past the end; once every byte is done, later
        // lengths are zero and the same total is reported again.
        const std::size_t length = std::min(chunk, image.size() - done);
        out.write(image.data() + done, static_cast<std::streamsize>(length));
        // Flushing before the callback means the target file already holds every reported byte.
        out.flush();
        done += length;
        after(done);
    }
}

// skipDone returns without reporting and without checking failAfterDone.
void Finish(const WritePlan& plan, const wchar_t* function) {
    if (plan.skipDone) {
        return;
    }
    GetWriteProgress()->ReportDone();
    if (plan.failAfterDone) {
        CV_RAISE(ERROR_IO_DEVICE, function);
    }
}

} // namespace

CSubstituteUsbDevice::CSubstituteUsbDevice(std::wstring name, std::string target, WritePlan plan)
    : CRecordingDevice(UsbDrive, std::move(name)), target(std::move(target)), plan(plan) {}

void CSubstituteUsbDevice::Write() {
    constexpr const wchar_t* function = L"CSubstituteUsbDevice::Write";
    // Counted before reading, so writes that raise are counted too.
    ++writes;
    const auto image = ReadImage(function);
    const auto total = static_cast<std::int32_t>(image.size());
    WriteInChunks(image, target, 4, plan, function, [&](std::size_t done) {
        // Passes bytes done, bytes left and the total; for a 10-byte image the first call is (3,
        // 7, 10).
        GetWriteProgress()->ReportPercent(static_cast<std::int32_t>(done),
                                          total - static_cast<std::int32_t>(done), total);
    });
    Finish(plan, function);
}

CSubstituteDvdDevice::CSubstituteDvdDevice(std::wstring name, std::string target, WritePlan plan)
    : CRecordingDevice(OpticalRecorder, std::move(name)), target(std::move(target)), plan(plan) {}

void CSubstituteDvdDevice::Write() {
    constexpr const wchar_t* function = L"CSubstituteDvdDevice::Write";
    ++writes;
    const auto progress = GetWriteProgress();
    // Stage 132 is reported before the image is read and 133 only after a successful read, so a
    // missing image ends after 132.
    progress->ReportStage(132);
    const auto image = ReadImage(function);
    const auto total = static_cast<std::int32_t>(image.size());
    progress->ReportStage(133);
    WriteInChunks(image, target, 2, plan, function, [&](std::size_t done) {
        progress->ReportPercent(static_cast<std::int32_t>(done), total - static_cast<std::int32_t>(done),
                                total);
    });
    Finish(plan, function);
}

} // namespace substitutes
