// The numbered resources of the user interface: strings, dialog texts, icons and bitmaps.
//
// Each language has a folder lang/<locale>/ beside the executable with strings.txt,
// dialog<N>.txt (resource_file.h) and images icon<N>.png / bitmap<N>.png. A lookup on a
// thread tries the thread's preferred UI languages in order (locale.h; none set: the user's
// locale), then "en-US". A resource that no language has raises
// ERROR_RESOURCE_NAME_NOT_FOUND (1814).
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace i18n {

// The folder holding the language folders, with a trailing '/': the installation folder's
// "lang/" unless set. Setting an empty root restores the default.
std::string ResourceRoot();
void SetResourceRoot(std::string root);

// The languages a lookup on the calling thread tries, in order, without repeats.
std::vector<std::wstring> ResourceLanguages();
// A plausible locale name ("ru-RU", "de", "sr-Latn-RS"): letters, digits and single hyphens.
// Anything else (a path, an empty text) never becomes a folder name.
bool IsLocaleName(std::wstring_view name);

std::wstring LoadResourceString(unsigned id);
// String `id` as a format with one wide-string argument: "%s" becomes the argument, "%%" a
// percent sign, everything else stays as written.
std::wstring FormatResourceString(unsigned id, const std::wstring& argument);
std::wstring FormatResourceText(std::wstring_view format, const std::wstring& argument);

struct DialogResource {
    std::wstring language; // where it was found
    std::wstring caption;
    std::map<unsigned, std::wstring> controls; // control id -> text
};
// A dialog comes whole from the first language that has it.
DialogResource LoadDialogResource(unsigned id);

enum class ImageResource { Icon, Bitmap };
// Path of the image file (UTF-8) from the first language that has it.
std::string ResourceImagePath(ImageResource kind, unsigned id);

} // namespace i18n
