// File injection into the EFI partition of arbitrary images. Whatever the MBR and the FAT
// volume say, nothing outside the selected partition may change and every device number must
// be released again.
#include "base/cv_error.h"
#include "rescue/block_device.h"
#include "rescue/efi_injection.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t min_image = 0x10000;

void check(bool condition) {
    if (!condition)
        __builtin_trap();
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The diagnostic line of every run is of no interest here.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The image is the input, padded to a size that passes the image check; the last byte
    // decides how much is written.
    std::vector<std::uint8_t> image(data, data + size);
    if (image.size() < min_image)
        image.resize(min_image);
    const std::vector<std::uint8_t> before = image;
    const std::size_t payload_size = size ? std::size_t(data[size - 1]) * 37 : 552;
    std::vector<std::uint8_t> payload(payload_size);
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = std::uint8_t(i * 7 + 1);

    try {
        resq::IsoEfiPartitionAddFile(byte_span_t(image), L"TBLCFG.DAT",
                                     byte_span_t(payload.data(), payload.size()));
    } catch (CvBase::CCvError&) {
    }

    // The selected partition: the first entry of type 0xEF.
    std::uint64_t begin = 0, end = 0;
    if (before[510] == 0x55 && before[511] == 0xAA) {
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t* e = before.data() + 446 + 16 * i;
            if (e[4] != 0xEF)
                continue;
            begin = std::uint64_t(le32(e + 8)) * 512;
            end = begin + std::uint64_t(le32(e + 12)) * 512;
            break;
        }
    }
    if (end > image.size() || begin >= end) {
        check(image == before);
    } else {
        check(std::memcmp(image.data(), before.data(), begin) == 0);
        check(std::memcmp(image.data() + end, before.data() + end, image.size() - end) == 0);
    }
    // No device is left registered.
    bool released = false;
    try {
        pal::find_device(0);
    } catch (CvBase::CCvError&) {
        released = true;
    }
    check(released);
    return 0;
}
