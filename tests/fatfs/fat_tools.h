// Helpers of the FAT engine tests: temporary folders, image files, and the real tools
// (fsck.fat, mtools) as judges of the volumes the engine writes.
#pragma once
#include "fatfs/ff.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fattest {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs a shell command with stderr joined to stdout; *status is its exit status.
std::string run(const std::string& command, int* status);
// A shell word holding s literally.
std::string quote(const std::string& s);

void save(const Bytes& bytes, const std::filesystem::path& file);
Bytes load(const std::filesystem::path& file);

std::string utf8(const std::wstring& s);
std::wstring wide(const std::string& s);

// fsck.fat -n on an image; true when it exits 0 and reports nothing to fix. *report gets the output.
bool fsck_clean(const std::filesystem::path& image, std::string* report);
// Every file of the image by path ("dir/name", as mtools gives the long names) with its bytes,
// copied out by mcopy; directories map to the marker "<dir>".
std::map<std::string, Bytes> mtools_tree(const std::filesystem::path& image,
                                         const std::filesystem::path& scratch);
// The short names of a directory of the image as mdir shows them ("NAME.EXT"), by long name.
std::map<std::string, std::string> mtools_short_names(const std::filesystem::path& image,
                                                      const std::string& dir);

// Data with a recognisable pattern for a file.
Bytes pattern(std::size_t size, unsigned seed);

// Writes one file through the engine (create-always); returns the engine's first failing result.
FRESULT write_file(const std::wstring& path, const Bytes& data, UINT chunk = 0);

} // namespace fattest
