#include "core/EmbeddedResources.h"

#include "core/EmbeddedFileTable.h"

wxString getEmbeddedResource(const wxString& name)
{
    for (const EmbeddedFile& file : embeddedFiles()) {
        if (name != wxString::FromAscii(file.name)) continue;
        const char* bytes = reinterpret_cast<const char*>(file.data);
        if (file.text) return wxString::FromUTF8(bytes, file.size);
        // One character per byte: ISO-8859-1 maps every byte value to the same code point.
        wxString result;
        result.reserve(file.size);
        for (std::size_t i = 0; i < file.size; ++i) result += wxUniChar(static_cast<unsigned>(file.data[i]));
        return result;
    }
    return wxString();
}
