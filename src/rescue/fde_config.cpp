/*
 * Checks the layout of an FDE configuration buffer and summarises a checked file. Fields are read
 * at fixed offsets with byte-wise little-endian helpers, so the result is the same on any host.
 * VerifyConfig only tests and reports; FdeConfigInformation reads the file, runs that check and
 * copies fields only once it has passed.
 */
#include "rescue/fde_config.h"

#include "base/cv_error.h"
#include "base/trace.h"
#include "rescue/file_helpers.h"

namespace {

constexpr std::size_t offset_revision = 8;
constexpr std::size_t offset_flags = 20;
constexpr std::size_t offset_volume_count = 24;
constexpr std::size_t offset_volume_table = 28;
constexpr std::size_t offset_loader_block = 32;
constexpr std::size_t offset_extra_size = 584;
constexpr std::uint32_t flag_valid = 0x1;
constexpr std::uint32_t flag_loader_block = 0x4;

std::uint32_t le32(const std::uint8_t* p) {
    // Bytes 01 02 03 04 give 0x04030201 whatever the host byte order.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint64_t le64(const std::uint8_t* p) {
    // The high half comes from p + 4.
    return le32(p) | std::uint64_t(le32(p + 4)) << 32;
}

// The trace shows 32-bit values; a larger one shows as the largest.
DWORD saturate32(std::uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : DWORD(value);
}

} // namespace

DWORD VerifyConfig(const void* data, std::uint64_t size) {
    // The header holds every fixed field, the last ending at 588, so all reads below stay inside
    // the buffer.
    if (size < fde_config_header_size)
        return ERROR_INVALID_PARAMETER;
    const auto* bytes = static_cast<const std::uint8_t*>(data);

    const std::uint64_t signature = le64(bytes);
    if (signature != fde_config_signature) {
        TraceMessage(CvBase::TRACE_WARNING, L"VerifyConfig",
                     L"Error: wrong signature. Read value=0x%llx expected=0x%llx\n",
                     (unsigned long long)signature, (unsigned long long)fde_config_signature);
        return FDE_E_WRONG_SIGNATURE;
    }
    const std::uint32_t revision = le32(bytes + offset_revision);
    if (revision != fde_config_revision) {
        TraceMessage(CvBase::TRACE_WARNING, L"VerifyConfig",
                     L"Error: wrong fde_revison. Read value=0x%x expected=0x%x\n", revision,
                     fde_config_revision);
        return FDE_E_WRONG_REVISION;
    }
    const std::uint32_t flags = le32(bytes + offset_flags);
    const std::uint32_t volume_table = le32(bytes + offset_volume_table);
    const std::uint32_t extra_size = le32(bytes + offset_extra_size);
    // The sum is taken in 64 bits so an extra size near 2^32 cannot wrap to match a small table
    // offset; the volume table must start right after the extra area.
    if (std::uint64_t(extra_size) + fde_config_header_size != volume_table || !(flags & flag_valid)) {
        TraceMessage(CvBase::TRACE_WARNING, L"VerifyConfig",
                     L"Error: fde.cfg format error: 0x%lx 0x%lx 0x%llx\n", DWORD(extra_size),
                     DWORD(volume_table), (unsigned long long)flags);
        return ERROR_INVALID_PARAMETER;
    }
    // Counted in 64 bits: a volume count whose table cannot fit must not wrap into a small size.
    const std::uint64_t full_size =
        volume_table + std::uint64_t(le32(bytes + offset_volume_count)) * fde_config_volume_record_size;
    // With no extra area and 2 volumes, full_size is 588 + 2 × 902 = 2392, so a 2000-byte buffer
    // fails here.
    if (size < full_size) {
        TraceMessage(CvBase::TRACE_WARNING, L"VerifyConfig",
                     L"Error: fde.cfg format error: full_size=0x%lx > size=0x%lx\n", saturate32(full_size),
                     saturate32(size));
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

namespace resq {

void FdeConfigInformation(const std::wstring& path, FdeConfigInfo& info) {
    std::vector<std::uint8_t> data;
    read_file(path, data);
    const DWORD code = VerifyConfig(data.data(), data.size());
    if (code != ERROR_SUCCESS) {
        TraceMessage(CvBase::TRACE_WARNING, L"resq::FdeConfigInformation", L"Wrong fde.cfg");
        CV_RAISE(code, L"resq::FdeConfigInformation");
    }
    // Both fields are read again from the checked data; the loader block from 32 to 584 lies
    // inside the header, so no further bounds check is needed.
    info.hasExtraArea = le32(data.data() + offset_extra_size) != 0;
    if (le32(data.data() + offset_flags) & flag_loader_block)
        info.loaderBlock.assign(data.begin() + offset_loader_block,
                                data.begin() + offset_loader_block + fde_config_loader_block_size);
}

} // namespace resq
