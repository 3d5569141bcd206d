// TraceDump: memory as rows of hex elements under a caption, written as one trace line.
#include "base/trace_impl.h"
#include "platform/text.h"
#include "platform/wformat.h"

#include <cstdint>
#include <cstring>

namespace CvBase {
namespace {

// When both bits are set, 32-bit elements win.
constexpr unsigned kDwordElements = 0x80;
constexpr unsigned kWordElements = 0x40;
// A row holds 32 bytes: 32 bytes, 16 words or 8 dwords.
constexpr std::size_t kRowBytes = 32;

// memcpy reads elements that may be unaligned, in host byte order.
std::uint32_t ReadElement(const unsigned char* bytes, std::size_t element_size) {
    switch (element_size) {
    case 4: {
        std::uint32_t value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    case 2: {
        std::uint16_t value;
        std::memcpy(&value, bytes, sizeof(value));
        return value;
    }
    default:
        return *bytes;
    }
}

} // namespace

std::wstring FormatTraceDump(const wchar_t* caption, const void* data, std::size_t size, unsigned flags) {
    std::wstring text = caption != nullptr ? caption : L"";
    if (data == nullptr || size == 0) {
        return text;
    }
    const std::size_t element_size = (flags & kDwordElements) ? 4 : (flags & kWordElements) ? 2 : 1;
    // Trailing bytes too few for a whole element are dropped: 7 bytes read as words give 3
    // elements.
    const std::size_t count = size / element_size;
    const std::size_t per_row = kRowBytes / element_size;
    // The index width grows with the element count: 200 elements print their indices in 2 digits,
    // 300 elements in 4.
    const int index_digits = count < 0x100 ? 2 : count < 0x10000 ? 4 : 8;
    const int element_digits = static_cast<int>(element_size * 2);
    const auto* bytes = static_cast<const unsigned char*>(data);

    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t column = i % per_row;
        if (column == 0) {
            text += platform::wformat(L"\r\n %0*zX:", index_digits, i);
        } else if (element_size < 4 && column % 8 == 0) {
            text += L" -";
        }
        text +=
            platform::wformat(L" %0*X", element_digits, ReadElement(bytes + i * element_size, element_size));
    }
    // A final CR LF is added only when the last row is partial.
    if (count % per_row != 0) {
        text += L"\r\n";
    }
    return text;
}

void CTraceImpl::TraceDump(unsigned level, const wchar_t* caption, const void* data, std::size_t size,
                           unsigned flags) {
    TraceStateKeeper keep;
    // Empty data writes nothing, not even the caption.
    if (data == nullptr || size == 0 || !IsEnabled() || !IsLevelEnabled(level)) {
        return;
    }
    WriteLine(level, platform::to_cp1251(FormatTraceDump(caption, data, size, flags)));
}

} // namespace CvBase
