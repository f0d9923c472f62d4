#include "core/EmbeddedResources.h"

#include "core/EmbeddedFileTable.h"

#include <string>

namespace {

const EmbeddedFile* findFile(std::string_view name)
{
    for (const EmbeddedFile& file : embeddedFiles())
        if (name == file.name) return &file;
    return nullptr;
}

}  // namespace

wxString getEmbeddedResource(const wxString& name)
{
    // Names are ASCII; a name with any other character names no file.
    std::string ascii;
    for (const wxUniChar c : name) {
        if (!c.IsAscii()) return wxString();
        ascii += static_cast<char>(c.GetValue());
    }
    const EmbeddedFile* file = findFile(ascii);
    if (!file) return wxString();
    const char* bytes = reinterpret_cast<const char*>(file->data);
    if (file->text) return wxString::FromUTF8(bytes, file->size);
    // One character per byte: ISO-8859-1 maps every byte value to the same code point.
    wxString result;
    result.reserve(file->size);
    for (std::size_t i = 0; i < file->size; ++i) result += wxUniChar(static_cast<unsigned>(file->data[i]));
    return result;
}

std::string_view getEmbeddedResourceBytes(std::string_view name)
{
    const EmbeddedFile* file = findFile(name);
    return file ? std::string_view(reinterpret_cast<const char*>(file->data), file->size) : std::string_view();
}
