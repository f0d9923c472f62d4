#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The forms of numbers and bytes in the host's commands (urb, com).

// A number in C notation (decimal, 0x hex) no larger than `max`.
bool parseNumber(const std::string& text, unsigned long max, unsigned long* value);
// Bytes as pairs of hex digits; false for an odd length or anything but hex digits.
bool parseHex(const std::string& text, std::vector<uint8_t>* bytes);
// Bytes as pairs of lower-case hex digits.
std::string hexText(const std::vector<uint8_t>& bytes);
