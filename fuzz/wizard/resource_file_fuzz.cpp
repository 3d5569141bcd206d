// The language resource file parser and the filling of format strings with hostile text.
#include "wizard/language_resources.h"
#include "wizard/resource_file.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const i18n::ResourceTexts texts = i18n::ParseResourceTexts(content);
    for (const auto& [id, text] : texts.numbered) {
        if (id > 65535) {
            std::abort();
        }
        const std::wstring filled = i18n::FormatResourceText(text, text);
        // "%s" grows the text by the argument, "%%" shrinks it by one: never beyond this.
        if (filled.size() > text.size() * (text.size() + 1)) {
            std::abort();
        }
    }
    for (const auto& [name, text] : texts.named) {
        for (const char c : name) {
            if (c < 'a' || c > 'z') {
                std::abort();
            }
        }
        i18n::IsLocaleName(text);
    }
    return 0;
}
