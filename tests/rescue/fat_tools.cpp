/*
 * Runs real FAT tools against volumes held in memory. store writes the bytes to judged.img in the
 * given folder before each fsck.fat, mcopy or mdir run, so every run sees the current bytes. Later
 * calls on the same folder overwrite that file. MTOOLS_SKIP_CHECK=1 makes mtools skip its own
 * sanity checks of the volume.
 */
#include "fat_tools.h"

#include <filesystem>
#include <stdexcept>

namespace rescue_test {
namespace {

std::string store(const TempDir& dir, const bytes_t& volume) {
    const auto path = dir / "judged.img";
    write_bytes(path, volume);
    return path.string();
}

} // namespace

bytes_t make_fat_volume(const TempDir& dir, const std::string& options, unsigned kib) {
    const auto path = dir / "made.img";
    // Removed first so that `mkfs.fat -C` makes a new file and never sees one from an earlier
    // call.
    std::filesystem::remove(path);
    const auto result = run("mkfs.fat -C " + options + " '" + path.string() + "' " + std::to_string(kib));
    if (result.status != 0)
        throw std::runtime_error("mkfs.fat failed: " + result.output);
    return read_bytes(path);
}

std::string fsck_problems(const TempDir& dir, const bytes_t& volume) {
    const auto result = run("fsck.fat -n '" + store(dir, volume) + "'");
    // A non-zero exit status returns the tool's output, and a clean volume returns an empty
    // string.
    return result.status == 0 ? std::string() : result.output;
}

bool mtools_read(const TempDir& dir, const bytes_t& volume, const std::string& fat_path, bytes_t& content) {
    const auto out = dir / "extracted.bin";
    // Removed first so that a failed mcopy can never leave a stale extraction to be read.
    std::filesystem::remove(out);
    const auto result = run("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + store(dir, volume) + "' '::" + fat_path +
                            "' '" + out.string() + "'");
    if (result.status != 0)
        return false;
    content = read_bytes(out);
    return true;
}

CommandResult mtools_dir(const TempDir& dir, const bytes_t& volume, const std::string& fat_path) {
    return run("MTOOLS_SKIP_CHECK=1 mdir -i '" + store(dir, volume) + "' '::" + fat_path + "'");
}

} // namespace rescue_test
