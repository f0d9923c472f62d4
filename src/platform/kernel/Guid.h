#pragma once

#include <cstdint>
#include <string>

namespace kernel {

// A 128-bit interface, class or bus identifier in the usual field layout.
struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    uint8_t data4[8] = {};

    friend bool operator==(const Guid& a, const Guid& b) = default;

    // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case, the form device interface link
    // names carry.
    std::u16string toString() const;
};

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (either case, braces required). Returns
// false and leaves *guid alone when the text is not in that form.
bool parseGuid(const std::u16string& text, Guid* guid);

}  // namespace kernel
