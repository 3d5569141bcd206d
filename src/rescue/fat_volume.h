// FAT volumes in memory: format a span as FAT32, mount a volume that lies in a span, create
// directories and write files. Every engine failure is traced ("%s(), 0x%08X": the engine
// call and its result) and raised; callers never see engine result codes.
//
// The engine serves drive 0 only, so one volume or format may hold a device at a time: finish
// (destroy) one volume before creating the next.
#pragma once
#include "fatfs/ff.h"
#include "rescue/block_device.h"
#include "rescue/byte_span.h"

#include <cstdint>
#include <memory>
#include <string>

enum class FatType : std::uint8_t { Unknown = 0, Fat12 = 1, Fat16 = 2, Fat32 = 3, ExFat = 4 };

// "FAT12", "FAT16", "FAT32", "ExFAT" or "Unknown".
const wchar_t* FatTypeName(FatType type);

namespace fat {

// Open mode used for every file the library writes: write access, create or truncate.
inline constexpr BYTE open_create_write = FA_WRITE | FA_CREATE_ALWAYS;
// Mount option used by the library: mount and check the volume at once.
inline constexpr BYTE mount_now = 1;
// Largest single engine write.
inline constexpr std::uint64_t write_chunk = 0x1000000;

namespace impl {

class file_t;

class fs_t : public std::enable_shared_from_this<fs_t> {
public:
    // Registers a memory device over the span (pal::create_device raises 11 when none is
    // free). Nothing is mounted yet.
    explicit fs_t(byte_span_t memory);
    // Unmounts a mounted volume (a failure is traced, not passed on) and releases the device.
    ~fs_t();
    fs_t(const fs_t&) = delete;
    fs_t& operator=(const fs_t&) = delete;

    // 87 when mounted already; 4317 when the engine cannot mount.
    void mount(BYTE option);
    // 4317 when not mounted or when the engine fails.
    void unmount();
    bool mounted() const { return volume_.fs_type != 0; }
    FatType fs_type() const;
    // Raises the engine's result number when the file cannot be opened.
    std::shared_ptr<file_t> open(const std::wstring& name, BYTE mode);
    // True if created, false if it existed; other results are raised as the engine's number.
    bool mkdir(const std::wstring& name);

    // Engine work for file_t.
    std::uint64_t write(FIL& record, const void* data, std::uint64_t count);
    void close(FIL& record);

    std::uint64_t drive_number() const { return drive_number_; }
    const std::wstring& drive_path() const { return drive_path_; }

private:
    FATFS volume_{};
    std::uint64_t drive_number_ = pal::device_lease_t::empty;
    pal::device_lease_t lease_;
    std::wstring drive_path_;
    // The engine may keep a volume registered after a failed mount; it is unregistered on
    // destruction so the engine never refers to a destroyed record.
    bool registered_ = false;
};

class file_t {
public:
    explicit file_t(std::shared_ptr<fs_t> fs) : fs_(std::move(fs)) {}
    file_t(const file_t&) = delete;
    file_t& operator=(const file_t&) = delete;

    // 6 after close; 29 when the engine fails; 112 when the volume takes nothing more.
    std::uint64_t write(const void* data, std::uint64_t count);
    // Closes once; later calls do nothing. 4317 when the engine fails.
    void close();
    bool closed() const { return !fs_; }
    FIL& record() { return record_; }

private:
    std::shared_ptr<fs_t> fs_;
    FIL record_{};
};

} // namespace impl

// An open file. Destroying a file that was not closed does not close it: data the engine
// still buffers for it is lost, so close it on the success path.
class file_t {
public:
    explicit file_t(std::shared_ptr<impl::file_t> file) : impl_(std::move(file)) {}
    // Writes everything, in engine calls of at most 16 MiB; returns the count written.
    std::uint64_t write(const void* data, std::uint64_t count) { return impl_->write(data, count); }
    void close() { impl_->close(); }

private:
    std::shared_ptr<impl::file_t> impl_;
};

// A FAT volume over a memory span. Open files keep it alive (and mounted).
class fs_t {
public:
    explicit fs_t(byte_span_t memory) : impl_(new impl::fs_t(memory)) {}
    void mount(BYTE option = mount_now) { impl_->mount(option); }
    void unmount() { impl_->unmount(); }
    FatType fs_type() const { return impl_->fs_type(); }
    // name: path below the root, "\" separated, e.g. L"efi\\boot\\bootx64.efi".
    file_t open(const std::wstring& name, BYTE mode) { return file_t(impl_->open(name, mode)); }
    bool mkdir(const std::wstring& name) { return impl_->mkdir(name); }
    const std::shared_ptr<impl::fs_t>& get() const { return impl_; }

private:
    std::shared_ptr<impl::fs_t> impl_;
};

// Formats the whole span as one FAT32 volume without a partition table (one FAT, 512-byte
// clusters, data aligned to 512 sectors). Raises 4317 when the span is too small for that.
void create_fat32(byte_span_t memory);

} // namespace fat
