#pragma once

#include <wx/string.h>
#include <wx/xml/xml.h>

#include <memory>

// The layout of a server's administration bundle, read and checked before the toolkit builds
// anything from it. The toolkit's layout reader trusts its files: it makes an object of any
// class a "subclass" attribute names and then uses it as the control it stands for, it
// follows "object_ref" references without looking for a loop, and it builds nested objects by
// recursion on the caller's stack. A bundle comes from a server, so a layout that would have
// it do any of that is refused with its reason, and nothing is built from it.
class AdminLayout {
public:
    // The most elements any path from the root may cross, with the contents of every
    // reference counted where it stands.
    static constexpr int kMaxDepth = 100;
    // The most elements the layout may come to, references counted where they stand.
    static constexpr long kMaxElements = 100000;
    // The reason given for a text that is no well-formed XML.
    static constexpr const char* kNotXml = "it is no well-formed XML";

    // The document of text, ready for the toolkit's resources; null with *reason when the
    // text is no well-formed XML or breaks one of the rules above. Never recurses deeper than
    // kMaxDepth, whatever the text.
    static std::unique_ptr<wxXmlDocument> read(const wxString& text, wxString* reason);

    // Frees a document of any depth without recursion (the toolkit's own teardown recurses
    // once per level).
    static void release(std::unique_ptr<wxXmlDocument> document);
};
