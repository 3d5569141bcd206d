/*
 * Builds an EFI boot FAT32 image from a list of disk files and either returns it as bytes, saves
 * it as a file, or wraps it as the single no-emulation EFI boot entry of an ISO9660 and Joliet
 * image. Every path first measures the files, which also proves each source can be opened. It then
 * fills a zero-filled buffer of that size through fat::create_fat32 and fat_add_file. For the ISO,
 * the filled buffer moves into a memory stream that the image-mastering calls read. The stream of
 * the finished image is then copied to disk by save_stream.
 */
#include "rescue/el_torito.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "base/win32_objects.h"
#include "platform/com.h"
#include "platform/last_error.h"
#include "platform/text.h"
#include "rescue/efi_injection.h"
#include "rescue/fat_volume.h"
#include "rescue/file_helpers.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

namespace resq {
namespace {

constexpr std::uint64_t KiB = 0x400;
constexpr std::uint64_t MiB = 0x100000;
constexpr std::uint64_t fat_image_reserve = 10 * MiB;
constexpr std::uint64_t fat_image_minimum = 40 * MiB;
constexpr std::size_t huge_page = 2 * 1024 * 1024;
// Whole image blocks, so every read of the image stream asks for full blocks.
constexpr std::uint32_t copy_buffer_size = 512 * fsi::block_size;

std::uint64_t round_up(std::uint64_t value, std::uint64_t unit) {
    // Rounding 1500 up to a unit of 1024 gives 2048.
    return (value + unit - 1) / unit * unit;
}

// Raises a failing HRESULT of a mastering call at once.
void check(DWORD hr, int line) {
    // FAILED treats values with the top bit set as errors, so success codes other than zero still
    // pass.
    if (FAILED(hr))
        CvBase::RaiseError(hr, CV_WFILE, line, L"resq::CreateElToritoIsoImage");
}

[[noreturn]] void raise_errno(const wchar_t* call, const std::wstring& path, int line) {
    // errno is translated into a last-error code first, so the raised HRESULT and the trace carry
    // the same value.
    const DWORD hr = HRESULT_FROM_WIN32(platform::set_last_error_from_errno());
    TraceMessage(CvBase::TRACE_WARNING, L"resq::save_stream", L"%s(%s), 0x%08X", call, path.c_str(), hr);
    CvBase::RaiseError(hr, CV_WFILE, line, L"resq::save_stream");
}

void write_all(int fd, const std::uint8_t* data, std::size_t count, const std::wstring& path) {
    while (count > 0) {
        // write may accept fewer bytes than asked for; the loop resumes after the written part,
        // and an interrupted call is simply repeated.
        const ssize_t written = ::write(fd, data, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            raise_errno(L"WriteFile", path, __LINE__);
        }
        data += written;
        count -= static_cast<std::size_t>(written);
    }
}

// The image size for the files; a missing or unreadable source is raised here.
std::uint64_t measure(const std::vector<ImageFile>& files) {
    std::uint64_t payload = 0;
    for (const ImageFile& file : files) {
        file_handle_t source;
        open_file_read(file.source, source);
        // Each file counts in whole KiB, so a 1-byte file adds 1024 and a 1025-byte file adds
        // 2048.
        payload += round_up(file_size(file.source, source), KiB);
    }
    return EfiFatImageSize(payload);
}

// Formats the zero-filled span and copies the files in.
void fill(const std::vector<ImageFile>& files, byte_span_t image) {
    // The span must already be zeroed, since formatting runs over the buffer as given.
    fat::create_fat32(image);
    fat::fs_t volume{image};
    volume.mount(fat::mount_now);
    for (const ImageFile& file : files)
        fat_add_file(volume, file.source, file.target);
    // Unmounting flushes the volume's state into the span before the caller uses the bytes.
    volume.unmount();
}

// Asks for the range to be backed by huge pages: touching a fresh image page by page costs
// more than everything else the build does.
void prefer_huge_pages(void* data, std::size_t size) {
    // Only whole 2 MiB pages inside the buffer are hinted; 5 MiB starting at 0x1000 gives the
    // range from 0x200000 to 0x400000.
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge_page - 1) / huge_page * huge_page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / huge_page * huge_page;
    if (end > begin)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE); // only a hint
}

// A zero-filled image buffer that free() releases.
fsi::malloc_buffer_t zeroed(std::uint64_t size, const wchar_t* function) {
    void* data = nullptr;
    // Alignment to 2 MiB lets the first huge page start at the buffer itself, and posix_memalign
    // memory is what free releases.
    if (::posix_memalign(&data, huge_page, static_cast<std::size_t>(size)) != 0)
        CvBase::RaiseError(ERROR_OUTOFMEMORY, CV_WFILE, __LINE__, function);
    prefer_huge_pages(data, static_cast<std::size_t>(size));
    // Zeroing after the hint means the first touch of each page already follows the hint.
    std::memset(data, 0, static_cast<std::size_t>(size));
    return fsi::malloc_buffer_t(static_cast<std::uint8_t*>(data));
}

} // namespace

std::uint64_t EfiFatImageSize(std::uint64_t payload) {
    // A 3.5 MiB payload rounds to 4 MiB plus 10 MiB of reserve and is raised to the 40 MiB
    // minimum; a 50 MiB payload gives 60 MiB.
    return std::max(round_up(payload, MiB) + fat_image_reserve, fat_image_minimum);
}

void CreateEfiFatImage(const std::vector<ImageFile>& files, std::vector<std::uint8_t>& image) {
    const std::uint64_t size = measure(files);
    image.clear();
    // Reserving before resizing lets the hint cover the final buffer, since resize then zero-fills
    // within that capacity without moving it.
    image.reserve(static_cast<std::size_t>(size));
    prefer_huge_pages(image.data(), image.capacity());
    image.resize(static_cast<std::size_t>(size));
    fill(files, byte_span_t(image));
}

void CreateEfiFatImageFile(const std::vector<ImageFile>& files, const std::wstring& path) {
    const std::uint64_t size = measure(files);
    const fsi::malloc_buffer_t image = zeroed(size, L"resq::CreateEfiFatImageFile");
    fill(files, byte_span_t(image.get(), size));
    write_file(path, image.get(), size);
}

void CreateElToritoIsoImage(const std::wstring& volumeName, const std::vector<ImageFile>& files,
                            const std::wstring& path) {
    // The FAT image is made straight into the memory the boot image stream takes over.
    const std::uint64_t fatSize = measure(files);
    fsi::malloc_buffer_t fatImage = zeroed(fatSize, L"resq::CreateElToritoIsoImage");
    fill(files, byte_span_t(fatImage.get(), fatSize));

    // COM stays initialised on this thread for the rest of the function, which covers all
    // mastering calls below.
    Com::CInitializeThread com(COINIT_APARTMENTTHREADED);
    fsi::file_system_image_t image;
    check(image.choose_image_defaults_for_media_type(fsi::IMAPI_MEDIA_TYPE_DISK), __LINE__);
    check(image.put_file_systems_to_create(fsi::FsiFileSystemISO9660 | fsi::FsiFileSystemJoliet), __LINE__);
    check(image.put_volume_name(volumeName), __LINE__);

    // Ownership of the FAT buffer moves into the stream, so fatImage must not be used after this
    // line.
    const std::shared_ptr<fsi::stream_t> bootImage = fsi::create_memory_stream(std::move(fatImage), fatSize);
    if (!bootImage)
        CV_RAISE(ERROR_OUTOFMEMORY, L"resq::CreateElToritoIsoImage");

    struct BootEntry {
        std::shared_ptr<fsi::stream_t> stream;
        BYTE platform;
        DWORD emulation;
    };
    // The table holds one EFI entry with no emulation; each entry becomes one boot options object
    // below.
    const BootEntry entries[] = {{bootImage, fsi::PlatformEFI, fsi::EmulationNone}};
    std::vector<std::shared_ptr<fsi::boot_options_t>> options;
    for (const BootEntry& entry : entries) {
        auto boot = std::make_shared<fsi::boot_options_t>();
        check(boot->assign_boot_image(entry.stream), __LINE__);
        check(boot->set_platform_id(entry.platform), __LINE__);
        check(boot->set_emulation(entry.emulation), __LINE__);
        options.push_back(std::move(boot));
    }
    check(image.put_boot_image_options(std::move(options)), __LINE__);

    std::shared_ptr<fsi::result_image_t> result;
    check(image.create_result_image(result), __LINE__);
    std::shared_ptr<fsi::stream_t> stream;
    check(result->get_image_stream(stream), __LINE__);
    save_stream(*stream, path);
}

void save_stream(fsi::stream_t& stream, const std::wstring& path) {
    const std::uint64_t size = stream.size();
    file_handle_t file;
    do {
        // O_NOFOLLOW refuses a symbolic link at the path, O_TRUNC replaces an existing file, and
        // the mode gives read and write to the owner only.
        file.reset(::open(platform::to_utf8(path).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    } while (!file.valid() && errno == EINTR);
    if (!file.valid())
        raise_errno(L"CreateFile", path, __LINE__);

    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[copy_buffer_size]);
    std::uint64_t copied = 0;
    while (copied < size) {
        std::uint32_t got = 0;
        const DWORD hr = stream.read(buffer.get(), copy_buffer_size, got);
        if (FAILED(hr))
            CvBase::RaiseError(hr, CV_WFILE, __LINE__, L"resq::save_stream");
        // A read that returns no bytes ends the loop, and the size check below then decides
        // whether the copy was short.
        if (got == 0)
            break;
        // The stream may return more bytes than its reported size, and only bytes up to that size
        // are written.
        const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(got, size - copied));
        write_all(file.get(), buffer.get(), keep, path);
        copied += keep;
    }
    if (copied < size) {
        TraceMessage(CvBase::TRACE_WARNING, L"resq::save_stream", L"Stream ended after %llu of %llu bytes",
                     static_cast<unsigned long long>(copied), static_cast<unsigned long long>(size));
        CV_RAISE(HRESULT_FROM_WIN32(ERROR_READ_FAULT), L"resq::save_stream");
    }
    // release hands the descriptor to close here, so the handle does not close it a second time
    // and a failing close can be raised.
    if (::close(file.release()) != 0)
        raise_errno(L"CloseHandle", path, __LINE__);
}

} // namespace resq
