#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testhub {

// A way in which the server breaks the stream on purpose, to see that the client survives it.
// Byte presets write one broken frame; stream presets change how the session uses its socket.
struct FaultPreset {
    enum class Kind {
        OversizeCompressed,    // header only: compressedSize over the limit
        OversizeUncompressed,  // header only: uncompressedSize over the limit
        ShortStored,           // a stored frame shorter than a message header
        PayloadPastBody,       // a stored ping answer whose payloadLength runs past the frame
        PayloadWrap,           // payloadLength so large that 33 + payloadLength wraps in 32 bits
        BadLZ4,                // an LZ4 block that does not decode
        EmptyLZ4,              // an LZ4 block that decodes to nothing
        Trailing,              // a ping answer with extra bytes after it in the frame
        SplitWrites,           // from now on every write goes out in pieces of `value` bytes
        SlowReads,             // from now on every read takes at most `value` bytes
        Reset,                 // close with a reset instead of an orderly end
        Fin,                   // end the sending direction, keep reading
        StopReading,           // never read again, so the client's writes back up
    };

    Kind kind = Kind::Reset;
    uint32_t value = 0;    // size or count, per kind (see parse)
    uint32_t delayMs = 0;  // SplitWrites, SlowReads: pause after each piece

    // Reads "NAME [ARG [ARG]]": oversize-c [size], oversize-u [size] (52428801),
    // short-stored [n] (20), plen-past [payloadLength] (100), plen-wrap, bad-lz4, empty-lz4,
    // trailing [k] (16), split [n] [ms] (1, 0), slow-read [n] [ms] (1, 0), reset, fin,
    // stop-reading.
    static std::optional<FaultPreset> parse(const std::vector<std::string>& words, std::string& error);

    // The exact bytes a byte preset writes; empty for a stream preset.
    std::vector<uint8_t> bytes() const;
    bool writesBytes() const;
    std::string name() const;
};

}  // namespace testhub
