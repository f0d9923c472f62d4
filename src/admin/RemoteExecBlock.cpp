/*
 * Turns three texts into the byte block that travels inside a request or a reply, and takes such a
 * block apart again once its counts have proved to fit. It also tells whether a text is a plain
 * identifier.
 */
#include "admin/RemoteExecBlock.h"

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

uint32_t getU32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

}  // namespace

std::vector<uint8_t> RemoteExecBlock::encode() const
{
    std::vector<uint8_t> out;
    out.reserve(12 + text1.size() + text2.size() + text3.size());
    for (const std::string* text : {&text1, &text2, &text3}) putU32(out, uint32_t(text->size()));
    for (const std::string* text : {&text1, &text2, &text3}) out.insert(out.end(), text->begin(), text->end());
    return out;
}

bool RemoteExecBlock::decode(const uint8_t* bytes, size_t count, RemoteExecBlock& out)
{
    if (count < 12) return false;
    const uint64_t lengths[3] = {getU32(bytes), getU32(bytes + 4), getU32(bytes + 8)};
    // The counts are added in 64 bits: in 32 bits 0xFFFFFFF4 + 12 would wrap to 0 and pass. Bytes
    // after the third text are ignored, and a refused block leaves out untouched.
    if (12 + lengths[0] + lengths[1] + lengths[2] > count) return false;
    const char* text = reinterpret_cast<const char*>(bytes + 12);
    out.text1.assign(text, lengths[0]);
    out.text2.assign(text + lengths[0], lengths[1]);
    out.text3.assign(text + lengths[0] + lengths[1], lengths[2]);
    return true;
}

bool RemoteExecBlock::isFunctionName(const std::string& text)
{
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        // A digit counts only after the first character: "a1" passes, "1a" does not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}
