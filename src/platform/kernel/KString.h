#pragma once

#include <string>
#include <string_view>

// Kernel names, identifiers and device texts are UTF-16, as the drivers hand them to user
// mode in that form. These helpers convert for log lines and plain ASCII literals.
namespace kernel {

using KString = std::u16string;

// Widens each byte to one UTF-16 unit (zero extension: ASCII and Latin-1 stay themselves).
KString toKString(std::string_view text);

// Narrows to UTF-8, for logs and tests.
std::string toUtf8(const KString& text);

// Case-insensitive comparison of ASCII letters; other units compare exactly.
bool equalsIgnoringCase(const KString& a, const KString& b);

}  // namespace kernel
