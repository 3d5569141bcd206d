// A memory disk served as drive 0 with a volume record, for the engine's tests.
#pragma once
#include "fat_tools.h"
#include "mem_disk.h"

#include <gtest/gtest.h>

namespace fattest {

// The format parameters the rescue library uses for its FAT32 images.
inline constexpr MKFS_PARM kWrapperParams{FM_FAT32 | FM_SFD, 1, 512, 4096, 512};
inline constexpr std::size_t MiB = 1024 * 1024;

// The tree mtools should show: "dir/name" in UTF-8 -> bytes, directories as kDirMarker.
using Tree = std::map<std::string, Bytes>;
inline const Bytes kDirMarker{'<', 'd', 'i', 'r', '>'};

class FatTest : public ::testing::Test {
protected:
    void TearDown() override {
        f_mount(nullptr, L"0:", 0);
        memdisk::detach();
    }

    // Serves these bytes as the disk.
    void use(Bytes bytes) {
        f_mount(nullptr, L"0:", 0);
        disk = std::move(bytes);
        memdisk::attach(disk.data(), disk.size());
    }
    FRESULT format(std::size_t size, const MKFS_PARM& p = kWrapperParams) {
        use(Bytes(size));
        std::vector<BYTE> work(0x100000);
        return f_mkfs(L"0:", &p, work.data(), UINT(work.size()));
    }
    FRESULT mount() { return f_mount(&fs, L"0:", 1); }
    void unmount() { f_mount(nullptr, L"0:", 0); }
    // Writes the disk to an image file in the test's temporary folder.
    std::filesystem::path image(const std::string& name = "disk.img") {
        const auto p = tmp.path() / name;
        save(disk, p);
        return p;
    }
    void expect_fsck_clean(const std::filesystem::path& img) {
        std::string report;
        EXPECT_TRUE(fsck_clean(img, &report)) << report;
    }

    TempDir tmp;
    Bytes disk;
    FATFS fs{};
};

} // namespace fattest
