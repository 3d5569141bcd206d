/*
 * Keeps FAT volumes over memory spans on the FatFs engine: each volume takes a memory device for
 * its span, mounts it under that device's drive path and prefixes every name with that path. Open
 * files hold a shared reference to their volume, so it stays mounted while any file is open.
 * Engine results are traced and turned into raised codes in one place.
 */
#include "rescue/fat_volume.h"

#include "base/cv_error.h"
#include "base/trace.h"

#include <algorithm>
#include <vector>

namespace {

// Traces the engine call with its raw result, then raises `code`, which open and mkdir pass as the
// engine's result number itself and other callers as a fixed Win32 error.
[[noreturn]] void raise_engine_failure(const wchar_t* function, const wchar_t* call, FRESULT result,
                                       DWORD code, int line) {
    TraceMessage(CvBase::TRACE_WARNING, function, L"%s(), 0x%08X", call, DWORD(result));
    CvBase::RaiseError(code, CV_WFILE, line, function);
}

std::wstring drive_path_of(std::uint64_t number) {
    return std::to_wstring(number) + L":";
}

} // namespace

const wchar_t* FatTypeName(FatType type) {
    switch (type) {
    case FatType::Fat12:
        return L"FAT12";
    case FatType::Fat16:
        return L"FAT16";
    case FatType::Fat32:
        return L"FAT32";
    case FatType::ExFat:
        return L"ExFAT";
    default:
        return L"Unknown";
    }
}

namespace fat {
namespace impl {

fs_t::fs_t(byte_span_t memory) {
    const auto device = pal::create_device(memory);
    // The lease releases the device number when the volume is destroyed; members go after the
    // destructor body, so unmounting still finds the device.
    lease_.reset(device->number);
    drive_number_ = device->number;
    drive_path_ = drive_path_of(drive_number_);
}

fs_t::~fs_t() {
    if (mounted()) {
        try {
            unmount();
        } catch (CvBase::CCvError& error) {
            TraceMessage(CvBase::TRACE_WARNING, L"fat::impl::fs_t::~fs_t", L"%s", error.GetDump());
        }
    }
    if (registered_)
        f_mount(nullptr, drive_path_.c_str(), 0);
}

void fs_t::mount(BYTE option) {
    if (mounted())
        CV_RAISE(ERROR_INVALID_PARAMETER, L"fat::impl::fs_t::mount");
    // Set before the call so that a failed f_mount, which leaves mounted() false, is still
    // unregistered by the destructor.
    registered_ = true;
    const FRESULT result = f_mount(&volume_, drive_path_.c_str(), option);
    if (result != FR_OK)
        raise_engine_failure(L"fat::impl::fs_t::mount", L"f_mount", result, ERROR_INVALID_OPERATION,
                             __LINE__);
}

void fs_t::unmount() {
    if (!mounted())
        CV_RAISE(ERROR_INVALID_OPERATION, L"fat::impl::fs_t::unmount");
    const FRESULT result = f_mount(nullptr, drive_path_.c_str(), 0);
    if (result != FR_OK)
        raise_engine_failure(L"fat::impl::fs_t::unmount", L"f_unmount", result, ERROR_INVALID_OPERATION,
                             __LINE__);
    // Cleared only after success, so a failed unmount is retried as an unregistration in the
    // destructor.
    registered_ = false;
}

FatType fs_t::fs_type() const {
    // The engine's type numbers 1 to 4 match the FatType values and convert directly; 0 (not
    // mounted) and any other value give Unknown.
    switch (volume_.fs_type) {
    case FS_FAT12:
    case FS_FAT16:
    case FS_FAT32:
    case FS_EXFAT:
        return static_cast<FatType>(volume_.fs_type);
    default:
        return FatType::Unknown;
    }
}

std::shared_ptr<file_t> fs_t::open(const std::wstring& name, BYTE mode) {
    // shared_from_this needs this object held by a shared_ptr, as fat::fs_t holds it. Paths join
    // directly: L"0:" and L"efi" give L"0:efi".
    auto file = std::make_shared<file_t>(shared_from_this());
    const FRESULT result = f_open(&file->record(), (drive_path_ + name).c_str(), mode);
    if (result != FR_OK)
        raise_engine_failure(L"fat::impl::fs_t::open", L"f_open", result, DWORD(result), __LINE__);
    return file;
}

bool fs_t::mkdir(const std::wstring& name) {
    const FRESULT result = f_mkdir((drive_path_ + name).c_str());
    if (result == FR_EXIST)
        return false;
    if (result != FR_OK)
        raise_engine_failure(L"fat::impl::fs_t::mkdir", L"f_mkdir", result, DWORD(result), __LINE__);
    return true;
}

std::uint64_t fs_t::write(FIL& record, const void* data, std::uint64_t count) {
    const auto* in = static_cast<const std::uint8_t*>(data);
    std::uint64_t total = 0;
    while (count != 0) {
        // At most 16 MiB per call, which also fits UINT; 40 MiB goes out as 16, 16 and 8 MiB.
        const auto chunk = static_cast<UINT>(std::min(count, write_chunk));
        UINT written = 0;
        const FRESULT result = f_write(&record, in, chunk, &written);
        if (result != FR_OK)
            raise_engine_failure(L"fat::impl::fs_t::write", L"f_write", result, ERROR_WRITE_FAULT, __LINE__);
        // A full volume can answer success with nothing taken; repeating would never end.
        if (written == 0) {
            TraceMessage(CvBase::TRACE_WARNING, L"fat::impl::fs_t::write",
                         L"Volume full: %llu bytes written, %llu left", (unsigned long long)total,
                         (unsigned long long)count);
            CV_RAISE(ERROR_DISK_FULL, L"fat::impl::fs_t::write");
        }
        total += written;
        count -= written;
        in += written;
    }
    return total;
}

void fs_t::close(FIL& record) {
    const FRESULT result = f_close(&record);
    if (result != FR_OK)
        raise_engine_failure(L"fat::impl::fs_t::close", L"f_close", result, ERROR_INVALID_OPERATION,
                             __LINE__);
}

std::uint64_t file_t::write(const void* data, std::uint64_t count) {
    if (!fs_)
        CV_RAISE(ERROR_INVALID_HANDLE, L"fat::impl::file_t::write");
    return fs_->write(record_, data, count);
}

void file_t::close() {
    if (!fs_)
        return;
    // fs_ is emptied before the engine call, so a failing close still leaves the file closed; the
    // local reference keeps the volume alive meanwhile.
    const std::shared_ptr<fs_t> fs = std::move(fs_);
    fs_.reset();
    fs->close(record_);
}

} // namespace impl

void create_fat32(byte_span_t memory) {
    const auto device = pal::create_device(memory);
    // The lease holds the device only until the format returns, freeing the engine's single drive
    // for a volume mounted next.
    pal::device_lease_t lease(device->number);
    const std::wstring path = drive_path_of(device->number);

    MKFS_PARM parameters{};
    parameters.fmt = FM_FAT32 | FM_SFD;
    parameters.n_fat = 1;
    parameters.align = 512;
    parameters.n_root = 4096;
    parameters.au_size = 512;
    std::vector<BYTE> work(0x100000);
    const FRESULT result = f_mkfs(path.c_str(), &parameters, work.data(), static_cast<UINT>(work.size()));
    if (result != FR_OK)
        raise_engine_failure(L"fat::create_fat32", L"f_mkfs", result, ERROR_INVALID_OPERATION, __LINE__);
}

} // namespace fat
