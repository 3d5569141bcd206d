// Writes the two sample FDE configuration files of the demo:
//   uefi.deri  for the UEFI image: no extra area, no loader block, one volume record;
//   bios.deri  for the BIOS image: a 552-byte loader block (flags bit 2), a 64-byte extra area,
//              one volume record.
// Layout (little-endian): signature at 0, revision 30 at 8, flags at 20, volume count at 24,
// volume table offset (588 + extra area size) at 28, loader block at 32..583, extra area size
// at 584, extra area from 588, then 902-byte volume records.
// sample_config <output folder>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t header_size = 588;
constexpr std::size_t loader_block_offset = 32;
constexpr std::size_t loader_block_size = 552;
constexpr std::size_t volume_record_size = 902;

void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Recognisable, non-repeating filler so a copy that lost or moved bytes shows.
void fill(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count, std::uint32_t seed) {
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < count; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[from + i] = static_cast<std::uint8_t>(x >> 24);
    }
}

std::vector<std::uint8_t> make(bool loaderBlock, std::uint32_t extra, std::uint32_t volumes,
                               std::uint32_t seed) {
    const std::size_t table = header_size + extra;
    std::vector<std::uint8_t> bytes(table + volumes * volume_record_size);
    fill(bytes, 0, bytes.size(), seed);
    put(bytes, 0, 0xDEC0E0FD48454446ull, 8);
    put(bytes, 8, 30, 4);
    put(bytes, 20, loaderBlock ? 0x5 : 0x1, 4);
    put(bytes, 24, volumes, 4);
    put(bytes, 28, table, 4);
    if (loaderBlock) {
        static const char tag[] = "Corvane demo loader configuration";
        std::copy(tag, tag + sizeof tag - 1, bytes.begin() + loader_block_offset);
    }
    put(bytes, 584, extra, 4);
    return bytes;
}

bool write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "sample_config: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sample_config <output folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "sample_config: cannot create %s\n", folder.c_str());
        return 1;
    }
    static_assert(loader_block_offset + loader_block_size == 584);
    const bool ok = write(folder / "uefi.deri", make(false, 0, 1, 0x5EED0001u)) &&
                    write(folder / "bios.deri", make(true, 64, 1, 0x5EED0002u));
    return ok ? 0 : 1;
}
