/*
 * Turns the words of a fault step into a FaultPreset and builds the bytes for the presets that
 * write a broken frame. One table ties names to kinds and default values; parse searches it by
 * name and name() by kind, so both depend on the same rows. Once parse has filled kind and value,
 * bytes() uses them to spoil a frame header, a ping answer or an LZ4 block, and gives nothing for
 * the stream presets.
 */
#include "FaultPreset.h"

#include <cstdlib>

#include "FrameCodec.h"
#include "HubMessage.h"
#include "MessageType.h"

namespace testhub {

namespace {

struct PresetName {
    const char* name;
    FaultPreset::Kind kind;
    uint32_t defaultValue;
};

constexpr PresetName kPresets[] = {
    {"oversize-c", FaultPreset::Kind::OversizeCompressed, kFrameSizeLimit + 1},
    {"oversize-u", FaultPreset::Kind::OversizeUncompressed, kFrameSizeLimit + 1},
    {"short-stored", FaultPreset::Kind::ShortStored, 20},
    {"plen-past", FaultPreset::Kind::PayloadPastBody, 100},
    {"plen-wrap", FaultPreset::Kind::PayloadWrap, 0xFFFFFFE0u},
    {"bad-lz4", FaultPreset::Kind::BadLZ4, 0},
    {"empty-lz4", FaultPreset::Kind::EmptyLZ4, 0},
    {"trailing", FaultPreset::Kind::Trailing, 16},
    {"split", FaultPreset::Kind::SplitWrites, 1},
    {"slow-read", FaultPreset::Kind::SlowReads, 1},
    {"reset", FaultPreset::Kind::Reset, 0},
    {"fin", FaultPreset::Kind::Fin, 0},
    {"stop-reading", FaultPreset::Kind::StopReading, 0},
};

// Stands in for the frame's uncompressedSize when an LZ4 preset claims a message length.
constexpr uint32_t kClaimedLength = 200;

bool parseNumber(const std::string& text, uint32_t& out)
{
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // Empty text needs its own test, because strtoull then leaves end on the terminator as if all
    // had been read. Base 0 takes 0x10 as 16 and 010 as 8. On failure out keeps its old value.
    if (text.empty() || *end != '\0' || value > 0xFFFFFFFFull)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

std::vector<uint8_t> withHeader(uint32_t compressedSize, uint32_t uncompressedSize, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out = frameHeaderBytes(compressedSize, uncompressedSize);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

std::optional<FaultPreset> FaultPreset::parse(const std::vector<std::string>& words, std::string& error)
{
    if (words.empty()) {
        error = "fault needs a preset name";
        return std::nullopt;
    }
    for (const PresetName& preset : kPresets) {
        if (words[0] != preset.name)
            continue;
        FaultPreset out;
        out.kind = preset.kind;
        out.value = preset.defaultValue;
        const bool paced = preset.kind == Kind::SplitWrites || preset.kind == Kind::SlowReads;
        // A nonzero default doubles as the sign that a preset takes an argument: trailing (16)
        // allows one, bad-lz4 (0) none. plen-wrap has a default but must be excluded, since its
        // value is fixed. A new preset with default 0 would refuse arguments.
        const size_t maxArgs = paced ? 2
                               : preset.defaultValue != 0 && preset.kind != Kind::PayloadWrap ? 1
                                                                                             : 0;
        if (words.size() - 1 > maxArgs) {
            error = std::string("too many arguments for fault ") + preset.name;
            return std::nullopt;
        }
        if (words.size() > 1 && !parseNumber(words[1], out.value)) {
            error = "not a number: " + words[1];
            return std::nullopt;
        }
        if (words.size() > 2 && !parseNumber(words[2], out.delayMs)) {
            error = "not a number: " + words[2];
            return std::nullopt;
        }
        if (out.kind == Kind::ShortStored && out.value >= header::kSize) {
            error = "short-stored needs a size below 33";
            return std::nullopt;
        }
        if (paced && out.value == 0) {
            error = std::string(preset.name) + " needs a piece size of at least 1";
            return std::nullopt;
        }
        return out;
    }
    error = "unknown fault preset: " + words[0];
    return std::nullopt;
}

bool FaultPreset::writesBytes() const
{
    // Lists the stream presets, so a new Kind counts as a byte preset until it is added here;
    // bytes() needs a matching case.
    return kind != Kind::SplitWrites && kind != Kind::SlowReads && kind != Kind::Reset && kind != Kind::Fin && kind != Kind::StopReading;
}

std::string FaultPreset::name() const
{
    for (const PresetName& preset : kPresets)
        if (preset.kind == kind)
            return preset.name;
    return {};
}

std::vector<uint8_t> FaultPreset::bytes() const
{
    HubMessage pingAck(MSG_PING_ACK, 0);
    switch (kind) {
    case Kind::OversizeCompressed:
        return frameHeaderBytes(value, header::kSize);
    case Kind::OversizeUncompressed:
        return frameHeaderBytes(0, value);
    case Kind::ShortStored:
        // The size field equals the shortened body, 20 of 33 bytes by default, so the receiver has
        // a whole frame and must reject it instead of waiting for more.
        return withHeader(0, value, pingAck.slice(0, value));
    case Kind::PayloadPastBody:
    case Kind::PayloadWrap:
        // Only payloadLength lies; the frame sizes stay true. With 100 the message claims 133
        // bytes but has 33. With 0xFFFFFFE0 the sum is 0x100000001, which a 32-bit check would see
        // as 1 and accept.
        pingAck.setPayloadLengthField(value);
        return withHeader(0, header::kSize, pingAck.bytes());
    case Kind::BadLZ4: {
        // A literal run whose length bytes promise more input than the block has.
        std::vector<uint8_t> block(16, 0xFF);
        block[0] = 0xF0;
        return withHeader(static_cast<uint32_t>(block.size()), kClaimedLength, block);
    }
    case Kind::EmptyLZ4:
        // A zero token means no literals and no match, so the block decodes without error to 0
        // bytes despite the claimed 200.
        return withHeader(1, kClaimedLength, {0x00});
    case Kind::Trailing: {
        std::vector<uint8_t> body = pingAck.bytes();
        // payloadLength stays 0 while the frame grows, by default from 33 to 49 bytes, so the two
        // lengths disagree without either running past the data.
        body.insert(body.end(), value, 0xEE);
        return withHeader(0, static_cast<uint32_t>(body.size()), body);
    }
    default:
        return {};
    }
}

}  // namespace testhub
