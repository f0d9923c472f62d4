/*
 * Converts connection and device events to XML elements and back, with one attribute per field.
 * The writers and readers are paired by attribute name and encoding, so a field added, renamed or
 * re-encoded on one side needs the same change on the other. Byte arrays travel as base64 and
 * times as local wall-clock text, through the helpers at the end. Reading reports no errors: a
 * missing or malformed text, flag, byte array or time falls back to an empty, false, zero-filled
 * or -1 value.
 */
#include "core/ClientStateXml.h"

#include "core/Utf8Text.h"
#include "core/XmlNumbers.h"

#include <wx/string.h>
#include <algorithm>
#include <cstring>
#include <ctime>

namespace ClientStateXml {

namespace {

using tinyxml2::XMLElement;

// Upper bound shared by both time conversions: above it formatLocalTime writes "T" and
// parseLocalTime returns -1, so neither side produces a time that the other refuses.
constexpr TimeValue kLatestTime = 2147483646;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. The terminating zero and '=' also give -1, which is how base64Decode
// notices the end of the text and misplaced padding.
int alphabetIndex(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

void setText(XMLElement* element, const char* name, const wxString& value)
{
    // SetAttribute copies the value, so the temporary string may end with this statement.
    element->SetAttribute(name, Utf8Text::encodeForXml(value).c_str());
}

void setUnsigned(XMLElement* element, const char* name, uint32_t value)
{
    element->SetAttribute(name, std::to_string(value).c_str());
}

void setSigned(XMLElement* element, const char* name, int32_t value)
{
    element->SetAttribute(name, std::to_string(value).c_str());
}

void setBool(XMLElement* element, const char* name, bool value)
{
    element->SetAttribute(name, value ? "true" : "false");
}

template <size_t N>
void setBytes(XMLElement* element, const char* name, const std::array<uint8_t, N>& bytes)
{
    element->SetAttribute(name, base64Encode(bytes.data(), N).c_str());
}

// The PIN travels as the four bytes the server sent, least significant first.
std::array<uint8_t, 4> pinBytes(uint32_t pin)
{
    // Fixed shifts make the order independent of the machine: 0x04030201 becomes 01 02 03 04,
    // which setBytes writes as "AQIDBA==".
    return {uint8_t(pin), uint8_t(pin >> 8), uint8_t(pin >> 16), uint8_t(pin >> 24)};
}

const char* raw(const XMLElement& element, const char* name)
{
    // A missing attribute reads as empty text, so the parsers below never get a null pointer. The
    // returned pointer belongs to the element's document and must not outlive it.
    const char* value = element.Attribute(name);
    return value ? value : "";
}

wxString readText(const XMLElement& element, const char* name)
{
    // Bytes that are not valid UTF-8 give an empty string.
    return wxString::FromUTF8(raw(element, name));
}

int32_t readNumber(const XMLElement& element, const char* name)
{
    return XmlNumbers::parseInt32(raw(element, name));
}

bool readBool(const XMLElement& element, const char* name)
{
    // Matches exactly what setBool writes; "1", "TRUE" and a missing attribute all read as false.
    return std::strcmp(raw(element, name), "true") == 0;
}

template <size_t N>
std::array<uint8_t, N> readBytes(const XMLElement& element, const char* name)
{
    // The array starts zeroed because decoding may stop early: whatever the text does not supply
    // stays 0, and the number of bytes decoded is not checked.
    std::array<uint8_t, N> bytes{};
    base64Decode(raw(element, name), bytes.data(), N);
    return bytes;
}

// Reads exactly count digits at text; false when one of them is not a digit.
bool digits(const char*& text, int count, int& value)
{
    value = 0;
    for (int i = 0; i < count; ++i, ++text) {
        // The terminating zero is not a digit, so a short text fails here before the pointer can
        // run past its end.
        if (*text < '0' || *text > '9') return false;
        value = value * 10 + (*text - '0');
    }
    return true;
}

bool literal(const char*& text, char c)
{
    // Advances only on a match, so the calls can be chained with digits over one moving pointer.
    if (*text != c) return false;
    ++text;
    return true;
}

int daysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // month must already be within 1 to 12, since it indexes the table.
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

XMLElement* newConnectionElement(tinyxml2::XMLDocument& document, const ConnectionEvent& r)
{
    // The document owns the new element, but it is not yet part of the tree; the caller has to
    // insert it.
    XMLElement* e = document.NewElement("connection");
    setUnsigned(e, "connectionId", r.connectionId);
    setBool(e, "secure", r.secure);
    setUnsigned(e, "serverMajor", r.serverMajor);
    setUnsigned(e, "serverMinor", r.serverMinor);
    setUnsigned(e, "serverRevision", r.serverRevision);
    setBool(e, "remoteAdmin", r.remoteAdmin);
    setText(e, "serverName", r.serverName);
    setText(e, "interfaceName", r.interfaceName);
    setText(e, "hostname", r.hostname);
    setText(e, "serverSerial", r.serverSerial);
    setSigned(e, "state", r.state);
    // A time that cannot be represented is written as "T", which reads back as -1.
    e->SetAttribute("connectedTime", formatLocalTime(r.connectedTime).c_str());
    setText(e, "host", r.host);
    setSigned(e, "port", r.port);
    setBool(e, "error", r.error);
    setBytes(e, "uuid", r.uuid);
    setBytes(e, "transportId", r.transportId);
    setBool(e, "lumacastEnabled", r.lumacastEnabled);
    setBool(e, "lumacastAvailable", r.lumacastAvailable);
    setBytes(e, "lumacastId", r.lumacastId);
    setBytes(e, "lumacastPin", pinBytes(r.lumacastPin));
    // Unlike the other flags this one is written as 1 or 0, so its reader must use readNumber;
    // readBool would take "1" for false.
    setUnsigned(e, "lumacastAuthorized", r.lumacastAuthorized ? 1 : 0);
    return e;
}

XMLElement* newDeviceElement(tinyxml2::XMLDocument& document, const DeviceEvent& r)
{
    // As with connections, the element is owned by the document and still has to be inserted by
    // the caller.
    XMLElement* e = document.NewElement("device");
    setText(e, "vendor", r.vendor);
    setText(e, "product", r.product);
    setUnsigned(e, "idVendor", r.idVendor);
    setUnsigned(e, "idProduct", r.idProduct);
    setUnsigned(e, "address", r.address);
    setUnsigned(e, "connectionId", r.connectionId);
    setUnsigned(e, "state", r.state);
    setText(e, "serverSerial", r.serverSerial);
    setText(e, "serverName", r.serverName);
    setText(e, "serverInterfaceName", r.serverInterfaceName);
    setText(e, "deviceSerial", r.deviceSerial);
    setBytes(e, "connectionUUID", r.connectionUUID);
    setBytes(e, "boundConnectionUUID", r.boundConnectionUUID);
    setBytes(e, "boundConnectionIp", r.boundConnectionIp);
    setBytes(e, "boundConnectionIp6", r.boundConnectionIp6);
    setText(e, "boundClientHostname", r.boundClientHostname);
    setText(e, "nickname", r.nickname);
    setText(e, "clientId", r.clientId);
    setUnsigned(e, "numConfigurations", r.numConfigurations);
    setUnsigned(e, "numInterfacesInFirstConfiguration", r.numInterfacesInFirstConfiguration);
    setUnsigned(e, "firstInterfaceClass", r.firstInterfaceClass);
    setUnsigned(e, "firstInterfaceSubClass", r.firstInterfaceSubClass);
    setUnsigned(e, "firstInterfaceProtocol", r.firstInterfaceProtocol);
    setBool(e, "hideClientInfo", r.hideClientInfo);
    return e;
}

ConnectionEvent connectionEventFromXml(const XMLElement& e)
{
    ConnectionEvent r;
    // The casts to narrower types keep only the low bits of the parsed number; there is no range
    // check.
    r.connectionId = uint16_t(readNumber(e, "connectionId"));
    r.secure = readBool(e, "secure");
    r.serverMajor = uint8_t(readNumber(e, "serverMajor"));
    r.serverMinor = uint8_t(readNumber(e, "serverMinor"));
    r.serverRevision = uint8_t(readNumber(e, "serverRevision"));
    r.remoteAdmin = readBool(e, "remoteAdmin");
    r.serverName = readText(e, "serverName");
    r.interfaceName = readText(e, "interfaceName");
    r.hostname = readText(e, "hostname");
    r.serverSerial = readText(e, "serverSerial");
    r.state = readNumber(e, "state");
    r.connectedTime = parseLocalTime(raw(e, "connectedTime"));
    r.host = readText(e, "host");
    r.port = readNumber(e, "port");
    r.error = readBool(e, "error");
    r.uuid = readBytes<16>(e, "uuid");
    r.transportId = readBytes<16>(e, "transportId");
    r.lumacastEnabled = readBool(e, "lumacastEnabled");
    r.lumacastAvailable = readBool(e, "lumacastAvailable");
    r.lumacastId = readBytes<16>(e, "lumacastId");
    const std::array<uint8_t, 4> pin = readBytes<4>(e, "lumacastPin");
    // Reverses pinBytes. Each byte is widened before its shift, so a top byte of 0x80 or more does
    // not shift into the sign bit of an int.
    r.lumacastPin = uint32_t(pin[0]) | uint32_t(pin[1]) << 8 | uint32_t(pin[2]) << 16 | uint32_t(pin[3]) << 24;
    // Only the low eight bits decide, because the cast comes before the comparison.
    r.lumacastAuthorized = uint8_t(readNumber(e, "lumacastAuthorized")) != 0;
    return r;
}

DeviceEvent deviceEventFromXml(const XMLElement& e)
{
    DeviceEvent r;
    r.vendor = readText(e, "vendor");
    r.product = readText(e, "product");
    r.idVendor = uint16_t(readNumber(e, "idVendor"));
    r.idProduct = uint16_t(readNumber(e, "idProduct"));
    // The address uses the full unsigned 32-bit range; the signed parser behind readNumber could
    // not represent values above 2147483647.
    r.address = XmlNumbers::parseUnsigned32(raw(e, "address"));
    r.connectionId = uint16_t(readNumber(e, "connectionId"));
    r.state = uint8_t(readNumber(e, "state"));
    r.serverSerial = readText(e, "serverSerial");
    r.serverName = readText(e, "serverName");
    r.serverInterfaceName = readText(e, "serverInterfaceName");
    r.deviceSerial = readText(e, "deviceSerial");
    r.connectionUUID = readBytes<16>(e, "connectionUUID");
    r.boundConnectionUUID = readBytes<16>(e, "boundConnectionUUID");
    r.boundConnectionIp = readBytes<4>(e, "boundConnectionIp");
    r.boundConnectionIp6 = readBytes<16>(e, "boundConnectionIp6");
    r.boundClientHostname = readText(e, "boundClientHostname");
    r.nickname = readText(e, "nickname");
    r.clientId = readText(e, "clientId");
    r.numConfigurations = uint8_t(readNumber(e, "numConfigurations"));
    r.numInterfacesInFirstConfiguration = uint8_t(readNumber(e, "numInterfacesInFirstConfiguration"));
    r.firstInterfaceClass = uint8_t(readNumber(e, "firstInterfaceClass"));
    r.firstInterfaceSubClass = uint8_t(readNumber(e, "firstInterfaceSubClass"));
    r.firstInterfaceProtocol = uint8_t(readNumber(e, "firstInterfaceProtocol"));
    r.hideClientInfo = readBool(e, "hideClientInfo");
    return r;
}

std::string base64Encode(const uint8_t* bytes, size_t length)
{
    std::string text;
    // Every started group of three bytes takes four characters: 16 bytes give (16 + 2) / 3 * 4 =
    // 24.
    text.reserve((length + 2) / 3 * 4);
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        // Packs up to three bytes into 24 bits, first byte on top. The tests on left keep the last
        // group from reading past the input and put zeros in place of absent bytes.
        const uint32_t group = uint32_t(bytes[i]) << 16 | (left > 1 ? uint32_t(bytes[i + 1]) << 8 : 0) |
                               (left > 2 ? uint32_t(bytes[i + 2]) : 0);
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        // One byte left gives two padding signs, two bytes give one: the single byte 04 becomes
        // "BA==".
        text += left > 1 ? kAlphabet[group >> 6 & 63] : '=';
        text += left > 2 ? kAlphabet[group & 63] : '=';
    }
    return text;
}

size_t base64Decode(const char* text, uint8_t* out, size_t capacity)
{
    size_t written = 0;
    // The text carries no length, so the loop ends inside: at the terminating zero, a character
    // outside the alphabet, a padded group or a full output. Whole groups decoded before that
    // remain in out and are counted in the result.
    for (const char* group = text;; group += 4) {
        int value[4] = {};
        size_t bytes = 3;
        for (int i = 0; i < 4; ++i) {
            // Padding may only stand in the last two places, and after a padded third place
            // the fourth must be padding too.
            if (group[i] == '=' && i >= 2 && (i == 3 || group[3] == '=')) {
                // Padding in the third place leaves one byte, in the fourth two; the minimum keeps
                // one when both are padded. The padded value stays 0.
                bytes = std::min<size_t>(bytes, size_t(i - 1));
                continue;
            }
            value[i] = alphabetIndex(group[i]);
            if (value[i] < 0 || bytes < 3) return written;
        }
        // A group that does not fit is dropped whole, so out is never overrun but may stay partly
        // unfilled: with room for 4 bytes, an unpadded 8-character text yields 3.
        if (written + bytes > capacity) return written;
        const uint32_t bits = uint32_t(value[0]) << 18 | uint32_t(value[1]) << 12 | uint32_t(value[2]) << 6 |
                              uint32_t(value[3]);
        // Takes the bytes from the top down, with shifts of 16, 8 and 0.
        for (size_t i = 0; i < bytes; ++i) out[written++] = uint8_t(bits >> (16 - 8 * i));
        // A padded group ends the data; anything after it is ignored.
        if (bytes < 3) return written;
    }
}

std::string formatLocalTime(TimeValue seconds)
{
    // Checked before the conversion, so negative times, including the -1 that parseLocalTime
    // returns for failure, become "T".
    if (seconds < 0 || seconds > kLatestTime) return "T";
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    char text[32] = {};
    // localtime_r fills the caller's own structure, so concurrent calls do not share a buffer. The
    // format takes 19 characters for a four-digit year, as in "2024-02-29T13:05:09".
    if (!localtime_r(&time, &local) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
        return "T";
    return text;
}

TimeValue parseLocalTime(const char* text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const char* p = text;
    // The steps run left to right and stop at the first mismatch, each starting where the previous
    // one ended. The final test refuses trailing characters such as a zone suffix or fractions of
    // a second.
    if (!digits(p, 4, year) || !literal(p, '-') || !digits(p, 2, month) || !literal(p, '-') ||
        !digits(p, 2, day) || !literal(p, 'T') || !digits(p, 2, hour) || !literal(p, ':') ||
        !digits(p, 2, minute) || !literal(p, ':') || !digits(p, 2, second) || *p != '\0')
        return -1;
    // mktime would quietly normalise impossible dates, turning 30 February into a day in March, so
    // they are refused first. The month test must precede daysInMonth, which relies on it.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return -1;
    std::tm local{};
    // tm counts years from 1900 and months from 0: February 2024 is stored as 124 and 1.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight saving applies on that date; 0 would treat a summer
    // time as standard time.
    local.tm_isdst = -1;
    const std::time_t time = std::mktime(&local);
    // Also covers mktime's own failure value, -1.
    if (time < 0 || time > kLatestTime) return -1;
    return static_cast<TimeValue>(time);
}

}  // namespace ClientStateXml
