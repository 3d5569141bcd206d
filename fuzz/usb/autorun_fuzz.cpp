// autorun.inf files come from whatever stick is plugged in.
#include "usb/autorun.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (const auto value = usb::AutorunTokenOfFile(bytes, L"label"))
        if (value->empty())
            __builtin_trap(); // an empty value must never be given
    usb::AutorunTokenOfFile(bytes, L"icon");
    return 0;
}
