/*
 * Finds the EFI system partition of a hybrid ISO image through the MBR in its system area and
 * writes a file into that partition's FAT volume in memory. Other functions here add a memory
 * buffer or a disk file to a FAT volume. The disk-file variant works on a volume its caller has
 * already mounted. It streams the file through a fixed stack buffer and creates the target's
 * folders on the way.
 */
#include "rescue/efi_injection.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "platform/text.h"
#include "platform/wformat.h"
#include "rescue/file_helpers.h"
#include "rescue/iso9660.h"
#include "rescue/mbr.h"

#include <algorithm>
#include <cstdio>

namespace resq {
namespace {

constexpr std::uint32_t copy_chunk = 4096;

FatType probe_fat_type(byte_span_t extent) {
    // The volume is mounted only to learn its FAT type for the diagnostic line; the probe ends
    // when this function returns.
    fat::fs_t probe(extent);
    probe.mount(fat::mount_now);
    return probe.fs_type();
}

void print_entry(std::size_t index, const mbr::partition_entry_t& entry, FatType type) {
    const std::uint64_t first = entry.first_sector();
    const std::uint64_t count = entry.sector_count();
    const std::wstring line = platform::wformat(
        L"%zu a:%02X t:%02X %s-%s s:%zu:%zu b:%zu:%zu fs:%s\n", index, unsigned(entry.boot_indicator),
        unsigned(entry.type), mbr::chs_text(entry.chs_first).c_str(), mbr::chs_text(entry.chs_last).c_str(),
        std::size_t(first), std::size_t(count), std::size_t(first * mbr::sector_size),
        std::size_t(count * mbr::sector_size), FatTypeName(type));
    // The line goes to stdout in UTF-8 and is flushed at once, so it appears even if a later step
    // raises.
    std::fputs(platform::to_utf8(line).c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

void IsoEfiPartitionAddFile(byte_span_t image, const std::wstring& target, byte_span_t data) {
    const iso9660::image_t iso(image);
    const mbr::mbr_t* record = mbr::validate(iso.system_area());
    // An MBR has four primary entries; only the first of type EFI system is used, and later ones
    // are ignored.
    for (std::size_t index = 0; index < 4; ++index) {
        const mbr::partition_entry_t& entry = record->partitions[index];
        if (entry.type != mbr::type_efi_system)
            continue;
        // The extent is a view into `image`, so the file written through it changes the ISO bytes
        // in place.
        const byte_span_t extent = mbr::partition_extent(image, entry);
        const FatType type = probe_fat_type(extent);
        print_entry(index, entry, type);
        fat_add_file(extent, target, data);
        return;
    }
    TraceMessage(CvBase::TRACE_WARNING, L"resq::IsoEfiPartitionAddFile", L"No EFI partition found");
    CV_RAISE(ERROR_WRONG_DISK, L"resq::IsoEfiPartitionAddFile");
}

void fat_add_file(byte_span_t volume, const std::wstring& target, byte_span_t data) {
    fat::fs_t fs(volume);
    fs.mount(fat::mount_now);
    fat::file_t file = fs.open(target, fat::open_create_write);
    // `written` is traced, not compared with the data size.
    const std::uint64_t written = file.write(data.begin, data.size());
    TraceMessage(CvBase::TRACE_DETAIL, L"resq::fat_add_file", L"%zu written to %s", std::size_t(written),
                 target.c_str());
    file.close();
}

void fat_add_file(fat::fs_t& fs, const std::wstring& source, const std::wstring& target) {
    // For a target such as EFI\BOOT\x.efi, this makes EFI and then EFI\BOOT, one level per
    // backslash, before the file is opened.
    for (std::size_t at = target.find(L'\\'); at != std::wstring::npos; at = target.find(L'\\', at + 1))
        fs.mkdir(target.substr(0, at));

    file_handle_t input;
    open_file_read(source, input);
    std::uint64_t remaining = file_size(source, input);
    fat::file_t output = fs.open(target, fat::open_create_write);
    std::uint8_t buffer[copy_chunk];
    while (remaining != 0) {
        // A 10,000-byte source is copied as 4096, 4096 and 1808 bytes.
        const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(remaining, copy_chunk));
        const std::uint32_t read = read_file(source, input, buffer, chunk);
        // A file that shrinks while it is copied would otherwise land truncated without notice.
        if (read != chunk) {
            TraceMessage(CvBase::TRACE_WARNING, L"resq::fat_add_file", L"Data size: %lu, read: %lu", chunk,
                         read);
            CV_RAISE(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"resq::fat_add_file");
        }
        const std::uint64_t written = output.write(buffer, read);
        TraceMessage(CvBase::TRACE_DETAIL, L"resq::fat_add_file", L"%zu written to %s", std::size_t(written),
                     target.c_str());
        // Subtracting `chunk` is correct here because `read` was just checked to equal it.
        remaining -= chunk;
    }
    output.close();
    // The source handle is released only after the FAT file is closed.
    input.reset();
}

} // namespace resq
