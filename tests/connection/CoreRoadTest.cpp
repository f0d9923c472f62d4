// The core's own decisions about a device, through the whole client side to a server: an
// auto-use switch takes a device as it is announced and a release switches it off; a
// password-protected device is refused, the core asks for the password, the connection sends
// its digest, the server takes it and the device is bound; the password the user asked to
// keep is saved in protected form and answers the next server that asks, without asking again.

#include <gtest/gtest.h>

#include "connection/ConnectionManager.h"
#include "connection/ManualLookupService.h"
#include "connection/MessageType.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/CoreComponents.h"
#include "core/HostPortPayload.h"
#include "core/LocalApplication.h"
#include "core/ProcessEntry.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RequestDevicePasswordPayload.h"
#include "LocalCoreFixture.h"
#include "ProtocolHandlerTestSupport.h"
#include "support/TestMachine.h"

#include <cstring>

namespace {

using qotest::pumpUntil;

// MD5 of "secret", in lower-case hexadecimal.
constexpr const char* kSecretDigest = "5ebe2294ecd0e0f08eab7690d2a6ee69";

class CoreRoad : public LocalCoreFixture {
protected:
    void SetUp() override
    {
        prepareCore("password", [](LocalApplication&, bool) -> ClientDriver* { return new qotest::DriverDouble; });
        ASSERT_TRUE(app_->start());
    }

    // Starts a server (named "Hub A") whose device 7 wants the given password, connects to it
    // and returns the connection id once the device is announced. Whether it is still free by
    // then is not for this to say: an auto-use switch takes it as soon as it is announced.
    uint16_t connectNewServer(const std::string& password = "secret")
    {
        testhub::HubOptions options;
        testhub::DeviceSpec device;
        device.address = 7;
        device.password = password;
        options.devices.push_back(device);
        hubs_.push_back(qotest::startHub(options));
        HostPortPayload add;
        add.host = "127.0.0.1";
        add.port = hubs_.back()->port();
        const size_t before = connections_.countInState(3);
        ThreadEventBus::postPayload(EVT_MANUAL_HUB_ADD, add);
        EXPECT_TRUE(pumpUntil([&] { return connections_.countInState(3) == before + 1; }, 10000));
        const uint16_t id = connections_.events.back().connectionId;
        EXPECT_TRUE(pumpUntil([&] { return announced(id); }, 5000)) << "the server announces its device";
        return id;
    }
    bool announced(uint16_t connectionId)
    {
        const int state = deviceState(connectionId);
        return state >= 0 && (state & 1);
    }
    int deviceState(uint16_t connectionId)
    {
        std::lock_guard<std::mutex> lock(app_->connectionStatesMutex);
        auto it = app_->connectionStates.find(connectionId);
        if (it == app_->connectionStates.end()) return -1;
        const DeviceEvent* d = it->second->findDevice(7, connectionId);
        return d ? d->state : -1;
    }
    bool usedHere(uint16_t connectionId)
    {
        std::lock_guard<std::mutex> lock(app_->connectionStatesMutex);
        auto it = app_->connectionStates.find(connectionId);
        const DeviceEvent* d = it == app_->connectionStates.end() ? nullptr : it->second->findDevice(7, connectionId);
        return d && (d->state & 2) && d->boundConnectionUUID == d->connectionUUID;
    }
    void use(uint16_t connectionId)
    {
        QualifiedAddressPayload device;
        device.address = 7;
        device.connectionId = connectionId;
        ThreadEventBus::postPayload(EVT_USE_DEVICE_REQUEST, device);
    }
    // The messages of a type the server received on a session, while the event loop runs.
    std::vector<testhub::HubMessage> received(testhub::HubSession& session, uint8_t type, size_t atLeast)
    {
        std::vector<testhub::HubMessage> found;
        pumpUntil([&] {
            found.clear();
            for (const auto& m : session.received())
                if (m.type() == type) found.push_back(m);
            return found.size() >= atLeast;
        }, 5000);
        return found;
    }
    std::vector<testhub::HubMessage> passwordsReceived(testhub::HubSession& session, size_t atLeast)
    {
        return received(session, MSG_DEVICE_PASSWORD, atLeast);
    }
    // The message the client must send: a header naming device 7 with 32 payload bytes, the
    // digest in lower-case hexadecimal.
    static std::vector<uint8_t> expectedPasswordMessage()
    {
        std::vector<uint8_t> bytes(33, 0);
        bytes[0] = MSG_DEVICE_PASSWORD;
        bytes[25] = 7;
        bytes[29] = 32;
        bytes.insert(bytes.end(), kSecretDigest, kSecretDigest + std::strlen(kSecretDigest));
        return bytes;
    }
    std::string iniText() const { return qotest::readFile(dir_ + "/qocl.ini"); }

    std::vector<std::unique_ptr<testhub::HubServer>> hubs_;
    qotest::ConnectionRecorder connections_;
};

TEST_F(CoreRoad, APortSwitchUsesTheDeviceAsItIsAnnouncedAndAReleaseSwitchesItOff)
{
    app_->configWriteString("/AutoShare/Hub A.7", "1");
    const uint16_t id = connectNewServer("");
    auto session = hubs_[0]->waitForSession(0, 5000);
    ASSERT_TRUE(session);
    EXPECT_EQ(received(*session, MSG_USE_DEVICE, 1).size(), 1u) << "used without being asked";
    ASSERT_TRUE(pumpUntil([&] { return usedHere(id); }, 5000));

    QualifiedAddressPayload release;
    release.address = 7;
    release.connectionId = id;
    ThreadEventBus::postPayload(EVT_STOP_USING_DEVICE_REQUEST, release);
    EXPECT_EQ(received(*session, MSG_STOP_USING_DEVICE, 1).size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return deviceState(id) == 1; }, 5000)) << "announced free again";
    wxString value;
    EXPECT_TRUE(app_->configReadString("/AutoShare/Hub A.7", value));
    EXPECT_EQ(value, "0") << "released by hand: the switch is off";

    // A use asked for now is the second one the server sees: the announcement took nothing.
    use(id);
    EXPECT_EQ(received(*session, MSG_USE_DEVICE, 2).size(), 2u);
    EXPECT_TRUE(pumpUntil([&] { return usedHere(id); }, 5000));
    EXPECT_EQ(received(*session, MSG_USE_DEVICE, 2).size(), 2u);
}

TEST_F(CoreRoad, TheTypedPasswordIsSentHashedSavedProtectedAndReusedByItself)
{
    qotest::EventRecorder asks({EVT_ASK_DEVICE_PASSWORD});
    const uint16_t first = connectNewServer();
    auto session = hubs_[0]->waitForSession(0, 5000);
    ASSERT_TRUE(session);

    use(first);
    ASSERT_TRUE(pumpUntil([&] { return asks.first(EVT_ASK_DEVICE_PASSWORD) != nullptr; }, 5000))
        << "the server wants the password: the user is asked";
    const auto ask = asks.first(EVT_ASK_DEVICE_PASSWORD)->payload<RequestDevicePasswordPayload>();
    EXPECT_EQ(ask.address, 7u);
    EXPECT_EQ(ask.connectionId, first);
    EXPECT_FALSE(ask.askUserName);

    // What the password window posts when the user types it and ticks "save".
    ThreadEventBus::postPayload(EVT_PRESAVED_PASSWORD, AddressConnIdStringPayload(7, first, "secret"));
    ThreadEventBus::postPayload(EVT_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(7, first, "secret"));
    auto sent = passwordsReceived(*session, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes(), expectedPasswordMessage()) << "the digest, never the password";
    ASSERT_TRUE(pumpUntil([&] { return usedHere(first); }, 5000)) << "accepted, then used";

    wxString saved;
    ASSERT_TRUE(pumpUntil([&] { return app_->configReadString("/General/PresavedPasswords", saved); }, 5000));
    EXPECT_NE(saved.Find(".7,{dp1}"), wxNOT_FOUND) << saved;
    EXPECT_EQ(iniText().find("secret"), std::string::npos) << "not in the clear";

    // Another server of the same name asks for the same device's password: the saved one
    // answers it, and nobody is asked.
    asks.clear();
    const uint16_t second = connectNewServer();
    auto secondSession = hubs_[1]->waitForSession(0, 5000);
    ASSERT_TRUE(secondSession);
    use(second);
    sent = passwordsReceived(*secondSession, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes(), expectedPasswordMessage());
    EXPECT_TRUE(pumpUntil([&] { return usedHere(second); }, 5000));
    EXPECT_EQ(asks.first(EVT_ASK_DEVICE_PASSWORD), nullptr);

    wxLog::FlushActive();
    const std::string log = qotest::readFile(dir_ + "/q.log");
    EXPECT_NE(log.find("Sending presaved password for device 7 on connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << "no password in the log";
    EXPECT_EQ(log.find(kSecretDigest), std::string::npos) << "nor its digest";
}

}  // namespace
