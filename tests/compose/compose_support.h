// Helpers of the composition tests: configuration files, the job context, stand-in devices,
// the installed payload and the judges of finished UEFI and BIOS images.
#pragma once
#include "compose/rescue_iso_builder.h"
#include "fat_tools.h"
#include "iso_tools.h"
#include "recording/job_context.h"
#include "recording/recording_device.h"
#include "support.h"

#include <filesystem>
#include <memory>
#include <string>

namespace compose_test {

using namespace rescue_test;

constexpr std::uint64_t MiB = 1024 * 1024;

// The kinds of configuration file the builders tell apart.
enum class ConfigKind {
    Bios,               // extra area and loader block: the BIOS kind's
    Uefi,               // neither: the UEFI kind's
    ExtraWithoutLoader, // extra area, no loader block: nobody's
    LoaderWithoutExtra, // loader block, no extra area: the UEFI kind's
};

// Writes a valid configuration file of that kind; its bytes differ with the seed.
bytes_t write_config(const std::filesystem::path& path, ConfigKind kind, unsigned seed);
// The loader block (bytes 32..583) of a configuration file.
bytes_t loader_block(const bytes_t& config);

// Sets the job context for the life of the object and restores the previous values after.
class JobContext {
public:
    JobContext(const std::filesystem::path& imagePath, std::shared_ptr<CRecordingDevice> device = {});
    ~JobContext();
    JobContext(const JobContext&) = delete;
    JobContext& operator=(const JobContext&) = delete;

private:
    std::shared_ptr<CRecordingDevice> device_;
    std::wstring imagePath_;
};

// A device of the given type whose Write must never be called by a build.
std::shared_ptr<CRecordingDevice> idle_device(RecordingDeviceType type);

// The installation folder of the test programs (build/bin, holding the demo payload).
std::filesystem::path install_folder();
// A copy of the installed payload (efi/, mbr/ and samples/) in `folder`. Builds read the boot
// files exclusively, so test programs running side by side each build from their own copy.
void copy_payload(const std::filesystem::path& folder);
// copy_payload into dir/install; returns that folder.
std::filesystem::path private_install(const TempDir& dir);
// "efi\boot\bootx64.efi" -> "/efi/boot/bootx64.efi".
std::string fat_path(const wchar_t* row);

// A UEFI image as a bare FAT32 volume: clean, 40 MiB (the demo payload is small), holding the
// 14 installed files with their bytes and fde.cfg exactly when `config` is given.
void expect_uefi_volume(const TempDir& dir, const bytes_t& volume, const bytes_t* config);
// A UEFI ISO image: one EFI entry without emulation, "CVN rescue disk", empty trees, and the
// boot image a UEFI volume as above that ends the ISO.
void expect_uefi_iso(const TempDir& dir, const std::filesystem::path& iso, const bytes_t* config);

// The extent of the first MBR entry of type 0xEF (bytes); {0, 0} when there is none.
std::pair<std::size_t, std::size_t> efi_partition(const bytes_t& image);

} // namespace compose_test
