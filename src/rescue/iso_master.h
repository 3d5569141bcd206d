// Mastering of ISO 9660 images whose only content is El Torito boot images.
//
// The calls follow the steps a file-system image master takes: choose the defaults for a media
// type, the file systems to create (ISO 9660, Joliet), the volume name, the boot entries (each a
// boot image stream, a platform id and an emulation), then create the result image and read it
// as a stream. No files are ever added: the directory trees of the image stay empty, and each
// boot image and the boot catalogue are written to the image without appearing in any tree.
//
// Every operation returns an HRESULT (S_OK on success) and raises nothing. When the mastering
// library itself fails, its own messages are traced first (level 4, "fsi::<operation>").
#pragma once
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace fsi {

// Media types; a plain disk (no capacity limit) is the only one served.
inline constexpr DWORD IMAPI_MEDIA_TYPE_DISK = 12;

enum FsiFileSystems : DWORD {
    FsiFileSystemNone = 0,
    FsiFileSystemISO9660 = 1,
    FsiFileSystemJoliet = 2,
    FsiFileSystemUDF = 4, // not served
};

enum PlatformId : BYTE { PlatformX86 = 0, PlatformPowerPC = 1, PlatformMac = 2, PlatformEFI = 0xEF };

// Only EmulationNone is served.
enum EmulationType : DWORD {
    EmulationNone = 0,
    Emulation12MFloppy = 1,
    Emulation144MFloppy = 2,
    Emulation288MFloppy = 3,
    EmulationHardDisk = 4,
};

inline constexpr std::uint32_t block_size = 2048;
// Longest volume name: what the Joliet volume descriptor holds.
inline constexpr std::size_t max_volume_name = 16;

// Bytes read once from the start to the end.
class stream_t {
public:
    virtual ~stream_t() = default;
    // The number of bytes the stream delivers in all.
    virtual std::uint64_t size() const = 0;
    // Reads up to `count` bytes into `buffer`; `done` is 0 at the end. The image stream
    // delivers whole 2048-byte blocks: it refuses a `count` below block_size (E_INVALIDARG)
    // and fills only whole blocks of a larger one.
    virtual DWORD read(void* buffer, std::uint32_t count, std::uint32_t& done) = 0;
};

// Memory from malloc or calloc, released with free.
struct malloc_deleter {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};
using malloc_buffer_t = std::unique_ptr<std::uint8_t[], malloc_deleter>;

// A stream over its own copy of `size` bytes; empty when the copy cannot be allocated.
std::shared_ptr<stream_t> create_memory_stream(const void* data, std::size_t size);
// A stream over `size` bytes it takes over without copying them; empty on failure (the bytes
// are released then).
std::shared_ptr<stream_t> create_memory_stream(malloc_buffer_t bytes, std::size_t size);

// One El Torito boot entry.
class boot_options_t {
public:
    // E_INVALIDARG unless the stream came from create_memory_stream and is not empty.
    DWORD assign_boot_image(const std::shared_ptr<stream_t>& stream);
    DWORD set_platform_id(BYTE platform);
    // E_NOTIMPL for anything but EmulationNone.
    DWORD set_emulation(DWORD emulation);

    const std::shared_ptr<stream_t>& boot_image() const { return image_; }
    BYTE platform_id() const { return platform_; }
    DWORD emulation() const { return emulation_; }

private:
    std::shared_ptr<stream_t> image_;
    BYTE platform_ = PlatformX86;
    DWORD emulation_ = EmulationNone;
};

class result_image_t;

class file_system_image_t {
public:
    // E_INVALIDARG for any media type but IMAPI_MEDIA_TYPE_DISK.
    DWORD choose_image_defaults_for_media_type(DWORD media_type);
    // ISO 9660 is always written; Joliet on request. E_INVALIDARG without ISO 9660, E_NOTIMPL
    // with UDF.
    DWORD put_file_systems_to_create(DWORD file_systems);
    // The volume id of the primary and the Joliet volume descriptors, written as given.
    // E_INVALIDARG when longer than max_volume_name characters or not representable.
    DWORD put_volume_name(const std::wstring& name);
    // Up to 32 entries, each with a boot image; the first is the default entry.
    DWORD put_boot_image_options(std::vector<std::shared_ptr<boot_options_t>> options);
    // Starts mastering. E_UNEXPECTED without a boot entry (an image without content has no
    // use here); E_OUTOFMEMORY or E_FAIL when the library refuses, its messages traced.
    DWORD create_result_image(std::shared_ptr<result_image_t>& result);

private:
    DWORD file_systems_ = FsiFileSystemISO9660 | FsiFileSystemJoliet;
    std::string volume_name_;
    std::vector<std::shared_ptr<boot_options_t>> boot_options_;
};

// A finished image, produced while its stream is read.
class result_image_t {
public:
    virtual ~result_image_t() = default;
    // The image as a stream; E_UNEXPECTED when taken a second time.
    virtual DWORD get_image_stream(std::shared_ptr<stream_t>& stream) = 0;
    virtual std::uint64_t total_blocks() const = 0;
};

} // namespace fsi
