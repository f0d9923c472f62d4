#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The plaintext of an administration request and of a reply: three little-endian 32-bit byte
// counts, then the three texts back to back, without terminators.
struct RemoteExecBlock {
    std::string text1, text2, text3;

    std::vector<uint8_t> encode() const;
    // False when bytes are shorter than 12 or their counts run past the end.
    static bool decode(const uint8_t* bytes, size_t count, RemoteExecBlock& out);
    // Whether a reply's text2 may name the script function to call: an identifier, never an
    // expression.
    static bool isFunctionName(const std::string& text);
};
