// Whole-file and chunked access to local files. Every failure is traced ("%s(%s), 0x%08X":
// the failing call, the path, the code) and raised with the HRESULT form (0x8007xxxx) of the
// Win32 error, so callers never test return codes.
//
// Files are opened exclusively: while one handle is open, a second open of the same file (by
// this or another process using these helpers) fails with the sharing violation 0x80070020.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace resq {

// Scoped owner of one open file; closes it when it leaves scope.
class file_handle_t {
public:
    file_handle_t() = default;
    explicit file_handle_t(int fd) : fd_(fd) {}
    ~file_handle_t() { reset(); }
    file_handle_t(file_handle_t&& other) noexcept : fd_(other.release()) {}
    file_handle_t& operator=(file_handle_t&& other) noexcept;
    file_handle_t(const file_handle_t&) = delete;
    file_handle_t& operator=(const file_handle_t&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Opens an existing file for reading.
void open_file_read(const std::wstring& path, file_handle_t& file);
// Creates the file, or truncates an existing one, for writing. A new file is readable and
// writable by its owner only; a symbolic link at the path is refused.
void open_file_write(const std::wstring& path, file_handle_t& file);
std::uint64_t file_size(const std::wstring& path, const file_handle_t& file);
// One read of at most `count` bytes at the current position; fewer only at the end of the file.
std::uint32_t read_file(const std::wstring& path, const file_handle_t& file, void* buffer,
                        std::uint32_t count);
// The whole file. A file of 4 GiB or more cannot be read in one request and fails with
// 0x8007000D ("Data size: %lu, read: %lu").
void read_file(const std::wstring& path, std::vector<std::uint8_t>& data);
// Creates (or truncates) the file and writes the data in pieces of at most 16 MiB.
void write_file(const std::wstring& path, const void* data, std::uint64_t count);

} // namespace resq
