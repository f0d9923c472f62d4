#pragma once

#include <wx/string.h>
#include <cstdint>

// The number forms of the payload XML. Reading is lenient, as the program always read these
// texts: leading blanks and a sign are allowed, whatever follows the number is ignored, and
// a text without a number reads as 0. Everything is computed in 32 bits, whatever the width
// of long on the machine.
namespace XmlNumbers {

// An unsigned 32-bit number: a minus sign negates modulo 2^32 ("-1" reads as 4294967295);
// a number that does not fit 32 bits reads as 0.
uint32_t parseUnsigned32(const char* text);

// A signed 32-bit number; one beyond the range reads as the nearest end of the range.
// Callers cut it to their field's width (the low 16 or 8 bits).
int32_t parseInt32(const char* text);

// A decimal floating-point number ("12.5", "-1e3"), as a 32-bit float.
float parseFloat(const char* text);

// A number with six digits after the point ("12.500000"), never with a decimal comma.
wxString formatFloat(float value);

}  // namespace XmlNumbers
