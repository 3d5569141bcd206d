// Message texts come from catalog files. Whatever a text holds, formatting it with an argument
// array must stay inside that array (it holds as many slots as any insert can reach: %99 with
// two '*' fields) and inside the strings it points to.
#include "platform/message_catalog.h"
#include "platform/message_text.h"
#include "platform/text.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kSlots = 101;

const wchar_t* const kStrings[] = {L"", L"x", L"insert text", L"%1", L"%n%0", L"\x0416\x1F600"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const DWORD width = data[0] & 0x80 ? data[0] & 0x7F : 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    // Exactly kSlots entries on the heap, so a read past them is caught.
    auto slots = std::make_unique<std::uintptr_t[]>(kSlots);
    // Every slot is a string: a text may read any insert as a string (!s!), and the numeric forms
    // (!d!, '*' fields) read the same slots as numbers.
    for (std::size_t i = 0; i < kSlots; ++i)
        slots[i] = reinterpret_cast<std::uintptr_t>(kStrings[i % (sizeof kStrings / sizeof *kStrings)]);
    const auto* args = reinterpret_cast<const wchar_t* const*>(slots.get());

    const std::wstring text = platform::from_utf8(bytes);
    wchar_t* out = nullptr;
    const DWORD flags =
        FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER | width;
    if (FormatMessageW(flags, text.c_str(), 0, 0, reinterpret_cast<wchar_t*>(&out), 0, args))
        LocalFree(out);
    wchar_t small[16];
    FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ARGUMENT_ARRAY, text.c_str(), 0, 0, small, 16,
                   args);
    FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_IGNORE_INSERTS, text.c_str(), 0, 0, small, 16,
                   nullptr);

    // The same bytes as a catalog file: every message it yields is formatted too.
    for (const auto& [code, message] : platform::msg::parse_catalog(bytes)) {
        DWORD error = 0;
        platform::msg::expand(
            message, false, width, [&](unsigned i) { return slots[i - 1]; }, error);
    }
    return 0;
}
