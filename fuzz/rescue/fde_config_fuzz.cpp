// The configuration check on arbitrary bytes, directly and through the file reader. The two
// must agree, and an accepted file must give the summary its header describes.
#include "base/cv_error.h"
#include "rescue/fde_config.h"
#include "rescue/file_helpers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string g_path;

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string dir = (std::filesystem::temp_directory_path() / "fuzz-fde-config-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        std::abort();
    g_path = dir + "/machine.deri";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const DWORD code = VerifyConfig(data, size);
    resq::write_file(std::wstring(g_path.begin(), g_path.end()), data, size);

    resq::FdeConfigInfo info;
    try {
        resq::FdeConfigInformation(std::wstring(g_path.begin(), g_path.end()), info);
    } catch (CvBase::CCvError& error) {
        check(code != 0 && error.GetCode() == code);
        check(!info.hasExtraArea && info.loaderBlock.empty());
        return 0;
    }
    check(code == 0);
    check(size >= fde_config_header_size);
    check(info.hasExtraArea == (le32(data + 584) != 0));
    if (le32(data + 20) & 0x4)
        check(info.loaderBlock.size() == fde_config_loader_block_size &&
              std::memcmp(info.loaderBlock.data(), data + 32, fde_config_loader_block_size) == 0);
    else
        check(info.loaderBlock.empty());
    // The volume table lies inside the file.
    check(std::uint64_t(le32(data + 28)) + std::uint64_t(le32(data + 24)) * fde_config_volume_record_size <=
          size);
    return 0;
}
