#pragma once

#include <tinyxml2.h>
#include <wx/string.h>
#include <cstdint>

// Writes one payload as one XML element: "<Name a=\"v\" b=\"v\"/>" and a line feed, with no
// declaration, no children and no text. Attributes come out in the order they are added;
// the five characters " & ' < > in values are written as entities, a character that XML
// cannot carry at all (a control character other than tab and the line ends, a zero, a unit
// that is no character) as U+FFFD, every other character (line breaks and non-ASCII text
// included) unchanged, all in UTF-8.
class PayloadXmlWriter {
public:
    explicit PayloadXmlWriter(const char* elementName);
    PayloadXmlWriter(const PayloadXmlWriter&) = delete;
    PayloadXmlWriter& operator=(const PayloadXmlWriter&) = delete;

    void text(const char* name, const wxString& value);
    void unsignedNumber(const char* name, uint32_t value);  // "%u"
    void signedNumber(const char* name, int32_t value);     // "%d"
    void decimal(const char* name, float value);            // "%f"
    void boolean(const char* name, bool value);             // "true" / "false"

    // Closes the element and returns the whole text.
    wxString finish();

private:
    void attribute(const char* name, const char* value);

    tinyxml2::XMLPrinter printer_;
};
