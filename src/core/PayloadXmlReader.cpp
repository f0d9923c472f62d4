/*
 * Parses a payload's XML text into a document and hands out attributes of its first element by
 * name. The element pointer belongs to the document, and the typed getters share one lookup.
 */
#include "core/PayloadXmlReader.h"

#include "core/XmlNumbers.h"

#include <cstring>

bool PayloadXmlReader::parse(const wxString& xml)
{
    // Cleared first, because parsing again frees the old nodes; a failed parse then leaves no
    // dangling element.
    element_ = nullptr;
    const wxScopedCharBuffer utf8 = xml.utf8_str();
    if (utf8.length() == 0) return false;
    if (document_.Parse(utf8.data(), utf8.length()) != tinyxml2::XML_SUCCESS) return false;
    element_ = document_.FirstChildElement();
    return element_ != nullptr;
}

wxString PayloadXmlReader::elementName() const
{
    return element_ ? wxString::FromUTF8(element_->Name()) : wxString();
}

const char* PayloadXmlReader::raw(const char* name) const
{
    // Never returns null, so the conversions and strcmp can use the result directly; a missing
    // attribute and an empty one look alike.
    const char* value = element_ ? element_->Attribute(name) : nullptr;
    return value ? value : "";
}

wxString PayloadXmlReader::text(const char* name) const
{
    return wxString::FromUTF8(raw(name));
}

uint32_t PayloadXmlReader::unsigned32(const char* name) const
{
    return XmlNumbers::parseUnsigned32(raw(name));
}

int32_t PayloadXmlReader::int32(const char* name) const
{
    return XmlNumbers::parseInt32(raw(name));
}

float PayloadXmlReader::decimal(const char* name) const
{
    return XmlNumbers::parseFloat(raw(name));
}

bool PayloadXmlReader::boolean(const char* name) const
{
    return std::strcmp(raw(name), "true") == 0;
}
