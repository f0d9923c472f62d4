#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DriverHostFixture.h"
#include "HubTestClient.h"
#include "platform/kernel/NtStatus.h"

// The two roads a device takes to the local stack (a child of the hub twhub, or a device on a
// root port of the USB 3 controller twusb3hc), and a fixture that is the server on the road
// driver's channel: logged in, it answers what the driver sends for the devices it binds.
struct ServerRoad {
    const char* name;
    bool usb3;
};

inline void PrintTo(const ServerRoad& road, std::ostream* out)
{
    *out << road.name;
}

inline uint8_t messageType(const std::string& m)
{
    return m.empty() ? 0 : static_cast<uint8_t>(m[0]);
}

class ServerRoadFixture : public DriverHostFixture, public ::testing::WithParamInterface<ServerRoad> {
protected:
    static constexpr uint8_t kLogin = 3, kLoginAck = 4, kBulkInterrupt = 18, kDeviceReset = 22;

    void SetUp() override
    {
        usb3Controller = GetParam().usb3;
        DriverHostFixture::SetUp();
        client = hubtest::HubTestClient::open(GetParam().usb3 ? "{A38F5D21-C7E4-4D96-B05A-6F2C81E9D347}"
                                                              : hubtest::kHubInterface);
        ASSERT_TRUE(client);
        ASSERT_EQ(client->transmit(hubtest::message(kLogin)).status, kernel::kStatusSuccess);
        ASSERT_EQ(messageType(client->receive().output), kLoginAck);
    }
    // The next message for the server that is not the driver's own device reset (those that
    // requestFor kept first); empty when none comes.
    std::string nextRequest()
    {
        if (!held_.empty()) {
            std::string m = held_.front();
            held_.erase(held_.begin());
            return m;
        }
        return hubtest::nextDeviceRequest(*client);
    }
    // The next bulk or interrupt request for `endpoint`; the others that come first are kept
    // for nextRequest.
    std::string requestFor(uint8_t endpoint)
    {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (isTransferFor(*it, endpoint)) {
                std::string m = *it;
                held_.erase(it);
                return m;
            }
        }
        for (;;) {
            hubtest::IoResult next = client->receive(70000);
            if (next.status != 0) return {};
            if (isTransferFor(next.output, endpoint)) return next.output;
            if (messageType(next.output) != kDeviceReset) held_.push_back(next.output);
        }
    }

    std::unique_ptr<hubtest::HubTestClient> client;

private:
    static bool isTransferFor(const std::string& m, uint8_t endpoint)
    {
        return messageType(m) == kBulkInterrupt && m.size() >= 37 && hubtest::readU32(m, 33) == endpoint;
    }
    std::vector<std::string> held_;
};

#define QO_INSTANTIATE_SERVER_ROADS(suite)                                                                         \
    INSTANTIATE_TEST_SUITE_P(Roads, suite, ::testing::Values(ServerRoad{"twhub", false}, ServerRoad{"twusb3hc", true}), \
                             [](const ::testing::TestParamInfo<ServerRoad>& info) { return std::string(info.param.name); })
