/*
 * Builds a JSON object as one growing string of fields: each add puts the name through key, which
 * sets the comma and colon, then appends the value as text and returns the object so that calls
 * can be chained.
 */
#include "JsonLine.h"

#include <cstdio>

namespace testhub {

std::string JsonLine::quoted(const std::string& text)
{
    std::string out = "\"";
    // Read as unsigned, bytes from 0x80 up stay positive; as negative chars they would pass for
    // control characters and print with too many hex digits.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                // Texts from a peer may be anything; keep the line valid JSON and ASCII.
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

void JsonLine::key(const std::string& name)
{
    // A name added twice is written twice.
    if (!fields_.empty())
        fields_ += ',';
    fields_ += quoted(name) + ':';
}

JsonLine& JsonLine::add(const std::string& name, const std::string& value)
{
    key(name);
    fields_ += quoted(value);
    return *this;
}

JsonLine& JsonLine::add(const std::string& name, int64_t value)
{
    key(name);
    fields_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::add(const std::string& name, uint64_t value)
{
    key(name);
    fields_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::add(const std::string& name, bool value)
{
    key(name);
    fields_ += value ? "true" : "false";
    return *this;
}

}  // namespace testhub
