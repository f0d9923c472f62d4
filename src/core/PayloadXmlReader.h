#pragma once

#include <tinyxml2.h>
#include <wx/string.h>
#include <cstdint>

// Reads the element of one payload back. Any well-formed XML with at least one element is
// accepted: the first element is read, whatever its name; attributes are looked up by their
// exact name, and a missing one reads as empty, 0 or false. Malformed, truncated or hostile
// text (unclosed tags, unknown entities, nesting deeper than the parser allows) is refused by
// parse() and never read further; a value whose resolved bytes are not UTF-8 reads as empty.
class PayloadXmlReader {
public:
    PayloadXmlReader() = default;
    PayloadXmlReader(const PayloadXmlReader&) = delete;
    PayloadXmlReader& operator=(const PayloadXmlReader&) = delete;

    // False when the text is not well-formed XML or holds no element.
    bool parse(const wxString& xml);

    // The name of the element read (the payload's class); empty before a successful parse.
    wxString elementName() const;

    // Attribute values; only meaningful after a successful parse.
    wxString text(const char* name) const;        // entities resolved, CR LF read as LF
    uint32_t unsigned32(const char* name) const;  // XmlNumbers::parseUnsigned32
    int32_t int32(const char* name) const;        // XmlNumbers::parseInt32
    float decimal(const char* name) const;        // XmlNumbers::parseFloat
    bool boolean(const char* name) const;         // exactly "true"; anything else is false

private:
    const char* raw(const char* name) const;

    tinyxml2::XMLDocument document_;
    const tinyxml2::XMLElement* element_ = nullptr;
};
