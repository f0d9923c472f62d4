// The local driver addresses: lowest free first, one per device of a connection, freed per
// connection, 251 at a time.
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "bridge/DriverAddressTable.h"

namespace {

struct Pair {
    uint32_t serverAddress;
    uint16_t connectionId;
};

Pair expand(const DriverAddressTable& table, uint8_t local)
{
    Pair pair{};
    table.expandAddress(local, &pair.serverAddress, &pair.connectionId);
    return pair;
}

}  // namespace

TEST(DriverAddressTableTest, EveryAddressFrom4To254IsUsedOnceThenTheTableIsFull)
{
    LogCapture log;
    DriverAddressTable table;
    // 251 devices over three connections, the same server addresses on each.
    for (unsigned i = 0; i < 251; ++i) {
        const uint16_t connection = static_cast<uint16_t>(1 + i % 3);
        const uint32_t server = 1 + i / 3;
        ASSERT_EQ(table.compressAddress(server, connection), 4 + i) << i;
    }
    for (unsigned i = 0; i < 251; ++i) {
        const Pair pair = expand(table, static_cast<uint8_t>(4 + i));
        EXPECT_EQ(pair.connectionId, 1 + i % 3);
        EXPECT_EQ(pair.serverAddress, 1 + i / 3);
    }
    // A device seen before keeps its address.
    EXPECT_EQ(table.compressAddress(1, 2), 5);
    wxLog::FlushActive();
    EXPECT_FALSE(log.contains("Internal error, out of addresses!"));

    EXPECT_EQ(table.compressAddress(9999, 1), 0);
    wxLog::FlushActive();
    EXPECT_TRUE(log.contains("Internal error, out of addresses!"));

    // Connection 2 closes: its addresses (5, 8, ...) are free again, lowest first; the others
    // stay.
    table.freeConnection(2);
    EXPECT_EQ(expand(table, 5).connectionId, 0);
    EXPECT_EQ(expand(table, 4).connectionId, 1);
    EXPECT_EQ(expand(table, 6).connectionId, 3);
    EXPECT_EQ(table.compressAddress(9999, 1), 5);
    EXPECT_EQ(table.compressAddress(7777, 4), 8);
}

TEST(DriverAddressTableTest, AddressesWithoutAnEntryNameNoDevice)
{
    DriverAddressTable table;
    ASSERT_EQ(table.compressAddress(42, 7), 4);
    for (uint8_t local : {0, 1, 3, 5, 254, 255}) {
        const Pair pair = expand(table, local);
        EXPECT_EQ(pair.serverAddress, 0u) << int{local};
        EXPECT_EQ(pair.connectionId, 0) << int{local};
    }
    // The same server address on another connection is another device.
    EXPECT_EQ(table.compressAddress(42, 8), 5);
    table.freeConnection(8);
    EXPECT_EQ(expand(table, 4).serverAddress, 42u);
    EXPECT_EQ(expand(table, 5).serverAddress, 0u);
}
