#pragma once

#include "core/ConnectionEvent.h"
#include "core/DeviceEvent.h"

#include <tinyxml2.h>
#include <cstddef>
#include <cstdint>
#include <string>

// The elements of the client-state document ("GET CLIENT STATE"): one `connection` element
// per server record and one `device` element per device record, each field an attribute of
// the field's name. The names and encodings are read by other programs, so they never change:
// numbers in decimal, booleans "true"/"false", texts in UTF-8 (the printer escapes the five
// XML entities; a character XML cannot carry is written as U+FFFD), byte fields in standard
// Base64, times as local "%Y-%m-%dT%H:%M:%S".
//
// Reading never fails: a missing or unreadable attribute gives zero, false, an empty text or,
// for a time, -1.
namespace ClientStateXml {

// A new element "connection" of document (not yet inserted) with the record's 22 fields in
// their fixed order; the caller adds "ip".
tinyxml2::XMLElement* newConnectionElement(tinyxml2::XMLDocument& document, const ConnectionEvent& record);
// A new element "device" of document (not yet inserted) with the record's 24 fields in their
// fixed order; the caller adds "comPortName" and "autoUse".
tinyxml2::XMLElement* newDeviceElement(tinyxml2::XMLDocument& document, const DeviceEvent& record);

// The records back from one element, attributes looked up by name whatever their order (the
// first of a repeated name counts). The element's name is not checked; "ip", "comPortName"
// and "autoUse" are not read.
ConnectionEvent connectionEventFromXml(const tinyxml2::XMLElement& element);
DeviceEvent deviceEventFromXml(const tinyxml2::XMLElement& element);

// Standard Base64 (RFC 4648 alphabet, "=" padding the last group).
std::string base64Encode(const uint8_t* bytes, size_t length);
// Decodes text into at most capacity bytes, group by group, and returns how many it wrote.
// Decoding stops at the first character outside the alphabet (white space included), at an
// incomplete or wrongly padded group, after a padded group, and before a group that would
// not fit; the bytes decoded before stay.
size_t base64Decode(const char* text, uint8_t* out, size_t capacity);

// Seconds since the epoch as local "%Y-%m-%dT%H:%M:%S"; a value that is no valid time here
// (outside 0 to 2147483646) gives the separator alone, "T".
std::string formatLocalTime(TimeValue seconds);
// The same form back to seconds (local time); -1 for a text that is not exactly that form or
// names a time outside 0 to 2147483646.
TimeValue parseLocalTime(const char* text);

}  // namespace ClientStateXml
