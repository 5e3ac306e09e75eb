// The process-wide media-type registry: extension to type, and type to its
// extensions. Shared by every interpreter on every thread; guards itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tmsh::mime {

// Registers `type` for `extension` (".ext"). A text/ type without a charset
// gets charset=utf-8. Moving an extension to another type takes it off the
// old type's list. Returns false with the message in `error`.
bool AddExtensionType(std::string_view extension, std::string_view type, std::string &error);

// The type for the extension as given, else for its lower-case form, else "".
std::string TypeByExtension(std::string_view extension);

// The extensions registered for the bare form of `type`, sorted.
bool ExtensionsByType(std::string_view type, std::vector<std::string> &extensions, std::string &error);

}  // namespace tmsh::mime
