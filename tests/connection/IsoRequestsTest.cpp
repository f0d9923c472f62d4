// The open isochronous transfers of a connection: what each asked for, and that they stay
// bounded when answers never come.

#include <gtest/gtest.h>

#include "HubMessage.h"
#include "ProtocolHandlerTestSupport.h"
#include "connection/IsoRequests.h"
#include "connection/MessageType.h"

namespace {

using testhub::HubMessage;

// A transfer whose packet count says `count` while its payload holds `entries` entries.
HubMessage request(uint32_t address, uint32_t requestId, uint32_t count, const std::vector<uint32_t>& entries)
{
    // The payload is a fixed part of 17 bytes and 12 bytes per entry. Offsets count from the start
    // of the message, so after the 33-byte header the count takes 46 to 49, the last four bytes of
    // the fixed part, and entry k starts at 50 + 12 * k. Only an entry's first four bytes, its
    // room, are set.
    HubMessage m(MSG_ISO_TRANSFER, 17 + 12 * static_cast<uint32_t>(entries.size()));
    m.setAddress(address);
    m.setRequestId(requestId);
    m.setU32(46, count);
    for (size_t k = 0; k < entries.size(); ++k) m.setU32(50 + 12 * k, entries[k]);
    return m;
}

void note(IsoRequests& book, const HubMessage& m)
{
    book.note(*qotest::toMessage(m));
}

TEST(IsoRequestsTest, ARequestAsksForItsPacketsWithinItsPayload)
{
    struct Case {
        const char* name;
        uint32_t count;
        std::vector<uint32_t> entries;
        uint32_t packets;
        uint64_t room;
    };
    // The packets are the smaller of the count and the entries that fit the payload, and the room
    // is their sum: 192 + 192 + 100 = 484. Two rooms of 0xFFFFFFFF need a 64-bit sum.
    const std::vector<Case> cases = {
        {"as built", 3, {192, 192, 100}, 3, 484},
        {"a count beyond the entries", 1000, {8, 8}, 2, 16},
        {"rooms past 32 bits in all", 2, {0xFFFFFFFFu, 0xFFFFFFFFu}, 2, 0x1FFFFFFFEull},
        {"no packets", 0, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsoRequests book;
        note(book, request(7, 1, c.count, c.entries));
        // Address and request id must both match, and a miss must leave the entry in place for the
        // take that follows.
        EXPECT_FALSE(book.take(7, 2).has_value());
        EXPECT_FALSE(book.take(8, 1).has_value());
        const auto asked = book.take(7, 1);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->packets, c.packets);
        EXPECT_EQ(asked->room, c.room);
        EXPECT_FALSE(book.take(7, 1).has_value()) << "taken once";
    }
    IsoRequests book;
    // One byte less than the fixed part, so the count itself is incomplete and nothing is opened.
    HubMessage tooShort(MSG_ISO_TRANSFER, 16);
    note(book, tooShort);
    EXPECT_EQ(book.openCount(), 0u);
}

TEST(IsoRequestsTest, TheOldestGoWhenTooManyAreOpenAndADeviceTakesItsOwn)
{
    IsoRequests book;
    // The loop includes kMaxOpen, so it notes one request more than fit and id 0 has to go.
    for (uint32_t id = 0; id <= IsoRequests::kMaxOpen; ++id) note(book, request(7, id, 1, {8}));
    EXPECT_EQ(book.openCount(), IsoRequests::kMaxOpen);
    EXPECT_FALSE(book.take(7, 0).has_value()) << "the oldest went";
    EXPECT_TRUE(book.take(7, 1).has_value());

    // The same request again (its id came round) is kept once, as sent last.
    note(book, request(9, 5, 1, {8}));
    // Taking id 1 left one place free, which device 9 filled; this repeat must replace that entry
    // rather than push out another. Device 10 then uses the same id as a separate request and
    // pushes out id 2.
    note(book, request(9, 5, 2, {8, 8}));
    note(book, request(10, 5, 1, {8}));
    EXPECT_EQ(book.openCount(), IsoRequests::kMaxOpen) << "the others of device 7 and the two";
    EXPECT_FALSE(book.take(7, 2).has_value()) << "the oldest went for the last";
    book.forgetDevice(7);
    // A repeat kept twice would make this 3.
    EXPECT_EQ(book.openCount(), 2u);
    const auto asked = book.take(9, 5);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->packets, 2u);
    EXPECT_TRUE(book.take(10, 5).has_value());
}

}  // namespace
