/*
 * Builds a single XML element in a printer: the constructor opens it, the typed setters turn
 * values into text and pass it to one shared attribute call, and finish closes it. Attributes must
 * come before finish, which is called once.
 */
#include "core/PayloadXmlWriter.h"

#include "core/Utf8Text.h"
#include "core/XmlNumbers.h"

#include <cstdio>

PayloadXmlWriter::PayloadXmlWriter(const char* elementName)
{
    printer_.OpenElement(elementName);
}

void PayloadXmlWriter::attribute(const char* name, const char* value)
{
    printer_.PushAttribute(name, value);
}

void PayloadXmlWriter::text(const char* name, const wxString& value)
{
    attribute(name, Utf8Text::encodeForXml(value).c_str());
}

void PayloadXmlWriter::unsignedNumber(const char* name, uint32_t value)
{
    // Enough for 4294967295, which takes 10 digits and the terminating zero.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u", unsigned(value));
    attribute(name, buffer);
}

void PayloadXmlWriter::signedNumber(const char* name, int32_t value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", int(value));
    attribute(name, buffer);
}

void PayloadXmlWriter::decimal(const char* name, float value)
{
    attribute(name, XmlNumbers::formatFloat(value).utf8_str());
}

void PayloadXmlWriter::boolean(const char* name, bool value)
{
    attribute(name, value ? "true" : "false");
}

wxString PayloadXmlWriter::finish()
{
    printer_.CloseElement();
    // CStrSize counts the terminating zero, which must stay out of the string.
    return wxString::FromUTF8(printer_.CStr(), size_t(printer_.CStrSize() > 0 ? printer_.CStrSize() - 1 : 0));
}
