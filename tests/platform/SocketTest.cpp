#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32/Socket.h"

using namespace platform;

namespace {

TEST(SocketTest, ErrnoValuesMapToTheWindowsSocketsNumbers)
{
    struct Case {
        int err;
        int wsa;
    };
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
