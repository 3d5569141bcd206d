/*
 * Provides fixtures for the composition tests: synthetic configuration files, a scoped swap of the
 * global job's image path and device, and a device that fails the test when written. It also makes
 * a private copy of the installed payload and checks a built UEFI volume or ISO against the
 * installed files. A JobContext has to outlive the Build it serves. The checks read the images
 * through mtools and an El Torito report.
 */
#include "compose_support.h"

#include "compose/mbr_iso.h"
#include "compose/rescue_file_table.h"
#include "platform/text.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace compose_test {
namespace {

// Stores the low width bytes of value in little-endian order; for example, value 30 with width 4
// at offset 8 gives bytes 8..11 = 1E 00 00 00.
void put(bytes_t& b, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        b[at + i] = std::uint8_t(value >> (8 * i));
}

class IdleDevice : public CRecordingDevice {
public:
    explicit IdleDevice(RecordingDeviceType type) : CRecordingDevice(type, L"idle test device") {}
    // Records a failure without throwing, so the build completes and the test still sees the
    // failure.
    void Write() override { ADD_FAILURE() << "a build wrote to the device"; }
};

} // namespace

// The table length is 588, plus 48 with the extra area, and the file adds 902 bytes after it. So a
// Uefi file is 1490 bytes and a Bios one 1538. The field at offset 20 is 0x5 with a loader block
// and 0x1 without.
bytes_t write_config(const fs::path& path, ConfigKind kind, unsigned seed) {
    const bool extra = kind == ConfigKind::Bios || kind == ConfigKind::ExtraWithoutLoader;
    const bool loader = kind == ConfigKind::Bios || kind == ConfigKind::LoaderWithoutExtra;
    const std::uint32_t extra_size = extra ? 48 : 0;
    const std::uint32_t table = 588 + extra_size;
    bytes_t b = pattern(table + 902, seed);
    put(b, 0, 0xDEC0E0FD48454446ull, 8);
    put(b, 8, 30, 4);
    put(b, 20, loader ? 0x5 : 0x1, 4);
    put(b, 24, 1, 4);
    put(b, 28, table, 4);
    put(b, 584, extra_size, 4);
    write_bytes(path, b);
    return b;
}

// Copies bytes 32..583, 552 in all.
bytes_t loader_block(const bytes_t& config) {
    return bytes_t(config.begin() + 32, config.begin() + 584);
}

// Saves the current device and image path before replacing them, so the destructor can put both
// back.
JobContext::JobContext(const fs::path& imagePath, std::shared_ptr<CRecordingDevice> device) {
    const auto context = GetContext();
    device_ = context->GetDevice();
    imagePath_ = context->GetImagePath();
    context->SetImagePath(wide(imagePath));
    context->SetDevice(std::move(device));
}

JobContext::~JobContext() {
    const auto context = GetContext();
    context->SetImagePath(imagePath_);
    context->SetDevice(device_);
}

std::shared_ptr<CRecordingDevice> idle_device(RecordingDeviceType type) {
    return std::make_shared<IdleDevice>(type);
}

fs::path install_folder() {
    return fs::path(platform::to_utf8(GetCurrentFolder()));
}

void copy_payload(const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* part : {"efi", "mbr", "samples"})
        fs::copy(install_folder() / part, folder / part, fs::copy_options::recursive);
}

fs::path private_install(const TempDir& dir) {
    copy_payload(dir / "install");
    return dir / "install";
}

std::string fat_path(const wchar_t* row) {
    std::string path = "/" + platform::to_utf8(row);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Each table row's file is read out of the volume and compared with the installed copy. substr(1)
// drops the leading slash so the path joins onto the install folder.
void expect_uefi_volume(const TempDir& dir, const bytes_t& volume, const bytes_t* config) {
    EXPECT_EQ(volume.size(), 40 * MiB);
    EXPECT_EQ(fsck_problems(dir, volume), "");
    for (const wchar_t* row : RescueFileTable) {
        bytes_t content;
        ASSERT_TRUE(mtools_read(dir, volume, fat_path(row), content)) << fat_path(row);
        EXPECT_TRUE(content == read_bytes(install_folder() / fat_path(row).substr(1))) << fat_path(row);
    }
    bytes_t content;
    const bool has_config = mtools_read(dir, volume, fat_path(RescueConfigTarget), content);
    EXPECT_EQ(has_config, config != nullptr);
    if (config && has_config) {
        EXPECT_TRUE(content == *config);
    }
}

void expect_uefi_iso(const TempDir& dir, const fs::path& iso, const bytes_t* config) {
    const ElToritoReport report = el_torito_report(iso);
    ASSERT_EQ(report.result.status, 0) << report.result.output;
    ASSERT_EQ(report.entries.size(), 1u) << report.result.output;
    EXPECT_EQ(report.entries[0].platform, "UEFI");
    EXPECT_EQ(report.entries[0].emulation, "none");
    EXPECT_EQ(report.volume_id, "CVN rescue disk");
    const bytes_t image = read_bytes(iso);
    EXPECT_EQ(joliet_volume_id(image), u"CVN rescue disk");
    for (const bool joliet : {false, true}) {
        CommandResult listing;
        EXPECT_TRUE(iso_tree_names(iso, joliet, &listing).empty()) << listing.output;
        EXPECT_EQ(listing.status, 0) << listing.output;
    }
    // ISO sectors are 2048 bytes, so LBA 20 starts at byte 40960. The volume is taken from there
    // to the end of the image.
    const std::size_t at = report.entries[0].lba * 2048;
    ASSERT_LT(at, image.size());
    expect_uefi_volume(dir, bytes_t(image.begin() + std::ptrdiff_t(at), image.end()), config);
}

std::pair<std::size_t, std::size_t> efi_partition(const bytes_t& image) {
    for (int index = 0; index < 4; ++index) {
        const std::uint8_t* entry = image.data() + 446 + 16 * index;
        if (entry[4] != 0xEF)
            continue;
        const auto le32 = [](const std::uint8_t* p) {
            return std::size_t(p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24);
        };
        // Entries are 16 bytes long from offset 446, with the start sector at 8 and the sector
        // count at 12. For example, start 2048 with count 81920 gives {1048576, 42991616}.
        return {le32(entry + 8) * 512, (le32(entry + 8) + le32(entry + 12)) * 512};
    }
    return {0, 0};
}

} // namespace compose_test
