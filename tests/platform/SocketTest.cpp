/*
 * Checks the socket layer through its free functions without an outside network: failures are
 * provoked with a bad descriptor and a local socket pair, and addresses are given as numeric text.
 * A failed send or receive returns -1 and leaves a Windows number for lastSocketError(), so each
 * error is read right after the call that caused it. Resolved addresses come back as raw storage
 * with a length, which the tests copy into a sockaddr_in or hand on to numericAddressText().
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/win32/Socket.h"

using namespace platform;

namespace {

TEST(SocketTest, ErrnoValuesMapToTheWindowsSocketsNumbers)
{
    struct Case {
        int err;
        int wsa;
    };
    // The mapping cannot be reversed, because several causes share a number: EPIPE and ECONNRESET
    // both give 10054, ENOBUFS and ENOMEM both 10055.
    const Case cases[] = {
        {0, 0},
        {EINTR, 10004},
        {EINPROGRESS, 10035},  // a non-blocking connect under way
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {ENOBUFS, 10055},
        {ENOMEM, 10055},
        {ENOTCONN, 10057},
        {ETIMEDOUT, 10060},
        {EAGAIN, 10060},  // a receive time limit ran out
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        {ECONNABORTED, 10053},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(socketErrorFromErrno(c.err), c.wsa);
    }
}

TEST(SocketTest, FailedCallsLeaveTheirErrorForTheCallingThread)
{
    char byte;
    EXPECT_EQ(receiveBytes(-1, &byte, 1, true), -1);
    EXPECT_EQ(lastSocketError(), kWSAEBADF);
    int fds[2];
    // Closing one end of the connected pair makes the next write on the other fail with EPIPE,
    // which is reported as a reset connection.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    EXPECT_EQ(sendBytes(fds[0], "x", 1), -1);  // no signal ends the process
    EXPECT_EQ(lastSocketError(), kWSAECONNRESET);
    ::close(fds[0]);
}

TEST(SocketTest, NeighbourTableRowsKeepTypeAndPhysicalAddress)
{
    const std::string text =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.77.0.2        0x1         0x2         02:00:5e:10:20:30     *        veth0\n"
        "10.77.0.3        0x1         0x6         0a:0b:0c:0d:0e:0f     *        veth0\n"
        "10.77.0.4        0x1         0x0         00:00:00:00:00:00     *        veth0\n"
        "10.77.0.5        0x1         0x2         zz:00:00:00:00:00     *        veth0\n"
        "garbage\n";
    // Of the six lines, the header and "garbage" give no row; the one with the unreadable "zz"
    // address stays, with an empty physicalAddress.
    const auto rows = parseNeighbourTable(text);
    ASSERT_EQ(rows.size(), 4u);
    in_addr addr;
    inet_pton(AF_INET, "10.77.0.2", &addr);
    EXPECT_EQ(rows[0].addressNetworkOrder, addr.s_addr);
    EXPECT_EQ(rows[0].type, NeighbourEntry::kDynamic);
    EXPECT_EQ(rows[0].physicalAddress, (std::vector<uint8_t>{0x02, 0x00, 0x5e, 0x10, 0x20, 0x30}));
    EXPECT_EQ(rows[1].type, NeighbourEntry::kStatic);
    EXPECT_EQ(rows[2].type, NeighbourEntry::kInvalid);
    EXPECT_TRUE(rows[3].physicalAddress.empty());
}

// A port number is read as the number it is: past 65535 it names no port (the resolver of
// the C library would take it modulo 65536).
TEST(SocketTest, APortNumberPastTheRangeDoesNotResolve)
{
    // -1 marks a refusal, since 0 is itself a valid port here. Taken modulo 65536, 70000 would
    // pass as port 4464 and 4294967297 as port 1.
    const std::pair<const char*, int> cases[] = {
        {"7575", 7575}, {"65535", 65535}, {"0", 0}, {"65536", -1}, {"70000", -1}, {"4294967297", -1},
        {"99999999999999999999999", -1}, {"-5", -1},
    };
    for (const auto& [port, expected] : cases) {
        const ResolveResult resolved = resolveAddresses("127.0.0.1", port, kResolveNumericService);
        if (expected < 0) {
            EXPECT_NE(resolved.error, 0) << port;
            EXPECT_TRUE(resolved.addresses.empty()) << port;
            continue;
        }
        ASSERT_EQ(resolved.error, 0) << port;
        ASSERT_FALSE(resolved.addresses.empty()) << port;
        sockaddr_in address{};
        // The storage is raw bytes, so it is copied into a real sockaddr_in rather than read
        // through a cast pointer.
        std::memcpy(&address, resolved.addresses[0].storage, sizeof address);
        EXPECT_EQ(ntohs(address.sin_port), expected) << port;
    }
}

TEST(SocketTest, NumericAddressTextOfEachFamily)
{
    SocketAddress v4 = ipv4StreamAddress(htonl(0x7f000001), 7575);
    EXPECT_EQ(numericAddressText(v4.storage, static_cast<int32_t>(v4.length)), "127.0.0.1");
    const auto v6 = resolveAddresses("fe80::1", "7575", kResolveNumericService);
    ASSERT_EQ(v6.error, 0);
    ASSERT_FALSE(v6.addresses.empty());
    EXPECT_EQ(numericAddressText(v6.addresses[0].storage, static_cast<int32_t>(v6.addresses[0].length)), "fe80::1");
    unsigned char unixAddress[16] = {AF_UNIX};
    EXPECT_EQ(numericAddressText(unixAddress, sizeof unixAddress), "");
}

}  // namespace
