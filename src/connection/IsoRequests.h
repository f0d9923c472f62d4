#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "connection/MessageHeader.h"

// The isochronous transfers one connection sent its server and has not had answered yet, by
// device address and request id: how many packets each asked for and the room they had.
//
// A packed answer is unpacked to one slot per packet of the length the server names; a genuine
// server names the rooms of the request's packets. Without the request to measure it by, 57
// bytes from a server could be unpacked to a frame's 50 MiB for the driver, again and again.
//
// An answer takes its request out. So does the end of its device's use. A request its server
// never answers (one the driver gave up on) goes when kMaxOpen newer ones are open: no
// function driver keeps that many transfers waiting on one connection. Any thread.
class IsoRequests {
public:
    static constexpr size_t kMaxOpen = 4096;

    struct Asked {
        uint32_t packets = 0;
        uint64_t room = 0;  // the sum of the packets' rooms
    };

    // Keeps the request (MSG_ISO_TRANSFER or MSG_ISO_TRANSFER_PACKED); only the entries that
    // lie within its payload count.
    void note(const MessageHeader& request);
    // The request that an answer for address with requestId answers, taken out; nothing when
    // no such request is open.
    std::optional<Asked> take(uint32_t address, uint32_t requestId);
    // Lets go of every open request of the device.
    void forgetDevice(uint32_t address);
    size_t openCount() const;

private:
    using Key = std::pair<uint32_t, uint32_t>;  // address, request id
    struct Open {
        Key key;
        Asked asked;
    };

    mutable std::mutex lock_;
    std::list<Open> order_;                           // oldest first; guarded by lock_
    std::map<Key, std::list<Open>::iterator> byKey_;  // guarded by lock_
};
