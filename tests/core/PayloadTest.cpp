/*
 * Checks that the classes sent on the thread event bus survive being copied into an event, cloned
 * with it and taken out again. Classes that own a byte block must give each copy a block of its
 * own, while pointers to a waiting caller's variables must be copied as they are. Typed suites run
 * the same tests over lists of classes, and the last test compares the class names in the event
 * table with a list written out here. A new payload class therefore needs an entry in the type
 * list and, once an event names it, in the list of names.
 */
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/BindAckEvent.h"
#include "core/ClearAutoUsePayload.h"
#include "core/ComPortAddedPayload.h"
#include "core/ConnectionEvent.h"
#include "core/ConnectionLatencyStatisticPayload.h"
#include "core/DeviceEvent.h"
#include "core/EncryptedRequest.h"
#include "core/GetPasswordPayload.h"
#include "core/GetTimeInUseAckPayload.h"
#include "core/HostPortPayload.h"
#include "core/IPCRequestPayload.h"
#include "core/IgnoreDevicePayload.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/LogItemEvent.h"
#include "core/LookupStateChangePayload.h"
#include "core/LookupStateControlEvent.h"
#include "core/MessageBoxEvent.h"
#include "core/PortPowerControlPayload.h"
#include "core/QualifiedAddressPayload.h"
#include "core/RemoteExecResponse.h"
#include "core/RenameServerByHostnamePortEvent.h"
#include "core/RenameServerPayload.h"
#include "core/RequestDevicePasswordPayload.h"
#include "core/ReversePayload.h"
#include "core/ServerConfigChangedEvent.h"
#include "core/SetDebugLevelPayload.h"
#include "core/SetDeviceNicknamePayload.h"
#include "core/StartServerAdminPayload.h"
#include "core/StringPayload.h"
#include "core/ThreadEventBus.h"
#include "core/ToggleAutoUsePayload.h"
#include "core/ToggleLumacastPayload.h"
#include "core/UnbindAckEvent.h"

#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Holds nothing; it only carries the type parameter. The classes listed below it share the members
// the tests use: data, length and assign.
template <class T>
class BytesPayload : public ::testing::Test {
};
using BytesPayloadClasses = ::testing::Types<EncryptedRequest, RemoteExecResponse, StartServerAdminPayload>;
TYPED_TEST_SUITE(BytesPayload, BytesPayloadClasses);

// A null pointer gives an empty vector whatever the length says, so a payload without a block can
// be compared like any other.
std::vector<uint8_t> bytesOf(const uint8_t* data, uint32_t length)
{
    return data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
}

TYPED_TEST(BytesPayload, EveryCopyOwnsItsOwnBlock)
{
    const std::vector<uint8_t> content = {1, 2, 3, 4, 5, 250};
    // On the heap, so that it can be destroyed while its copies are still in use.
    auto source = std::make_unique<TypeParam>();
    source->assign(content.data(), uint32_t(content.size()));
    TypeParam copied(*source);
    TypeParam assigned;
    // Gives the target a block first, so the assignment has to replace existing content and not
    // merely fill an empty object.
    assigned.assign("xy", 2);
    assigned = *source;
    EXPECT_NE(copied.data, source->data);
    EXPECT_NE(assigned.data, source->data);
    // Zeroing the block and then destroying its owner exposes sharing: a copy that used the same
    // block would now read zeros or freed memory.
    std::memset(source->data, 0, source->length);
    source.reset();
    EXPECT_EQ(bytesOf(copied.data, copied.length), content);
    EXPECT_EQ(bytesOf(assigned.data, assigned.length), content);

    // An assignment that released its old block before copying would lose the very bytes it is
    // about to read.
    assigned = assigned;  // self-assignment keeps the block
    EXPECT_EQ(bytesOf(assigned.data, assigned.length), content);
    // The source lies inside the block being replaced, so the bytes must be copied before that
    // block is released. From {1, 2, 3, 4, 5, 250}, two bytes at offset 1 are {2, 3}.
    assigned.assign(assigned.data + 1, 2);  // from its own block
    EXPECT_EQ(bytesOf(assigned.data, assigned.length), (std::vector<uint8_t>{2, 3}));
}

TYPED_TEST(BytesPayload, LengthZeroCopiesAsNothing)
{
    TypeParam empty;
    TypeParam copied(empty);
    EXPECT_EQ(copied.data, nullptr);
    EXPECT_EQ(copied.length, 0u);
    TypeParam full;
    full.assign("abc", 3);
    // The old block has to go: assigning an empty payload leaves a null pointer and length 0, not
    // the former three bytes.
    full = empty;
    EXPECT_EQ(full.data, nullptr);
    EXPECT_EQ(full.length, 0u);
    // The length decides, not the pointer: a valid address with length 0 still stores nothing.
    full.assign("abc", 0);
    EXPECT_EQ(full.data, nullptr);
}

TYPED_TEST(BytesPayload, SurvivesTheTripThroughAnEvent)
{
    wxThreadEvent event(wxEVT_THREAD, 66);
    {
        TypeParam payload;
        payload.assign("bundle", 6);
        // The event keeps its own copy. The local payload is destroyed at the closing brace,
        // before anything is read back.
        event.SetPayload(payload);
    }
    // Clone returns a new event that belongs to the caller, hence the delete below. The framework
    // clones an event in the same way when it is posted to another thread.
    wxThreadEvent* copy = static_cast<wxThreadEvent*>(event.Clone());
    TypeParam first, second;
    ASSERT_TRUE(ThreadEventBus::takePayload(event, first));
    ASSERT_TRUE(ThreadEventBus::takePayload(*copy, second));
    // Deleted before the comparisons, so the second payload cannot be leaning on memory of the
    // cloned event.
    delete copy;
    EXPECT_EQ(bytesOf(first.data, first.length), bytesOf(reinterpret_cast<const uint8_t*>("bundle"), 6));
    EXPECT_EQ(bytesOf(second.data, second.length), bytesOf(first.data, first.length));
    EXPECT_NE(first.data, second.data);
}

TEST(Payloads, CopiesSharePointedObjects)
{
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    wxString reply;
    GetPasswordPayload ask;
    ask.prompt = "p";
    ask.mutex = &mutex;
    ask.condition = &condition;
    ask.done = &done;
    ask.reply = &reply;
    // The copy has to carry the same addresses: whoever answers sets the flag and the reply
    // through its copy, and the asker waits on the originals. A deep copy would leave the asker
    // waiting for an answer it never sees.
    const GetPasswordPayload askCopy(ask);
    EXPECT_EQ(askCopy.mutex, &mutex);
    EXPECT_EQ(askCopy.condition, &condition);
    EXPECT_EQ(askCopy.done, &done);
    EXPECT_EQ(askCopy.reply, &reply);

    LookupStateChangePayload found;
    // Any two distinct addresses will do, as the test only compares these pointers and never looks
    // at what they point to.
    found.transport = reinterpret_cast<Transport*>(&mutex);
    found.source = reinterpret_cast<LookupService*>(&condition);
    found.name = "hub";
    LookupStateChangePayload foundCopy;
    // Assignment this time; the payload above was copied by construction, so both ways are
    // covered.
    foundCopy = found;
    EXPECT_EQ(foundCopy.transport, found.transport);
    EXPECT_EQ(foundCopy.source, found.source);
    EXPECT_EQ(foundCopy.name, "hub");
}

TEST(Payloads, DefaultsAreZeroEmptyAndNull)
{
    // Default-initialised on purpose: with empty braces, members lacking a default of their own
    // could be zeroed by the language and hide the omission.
    const ConnectionEvent connection;
    EXPECT_EQ(connection.state, 0);
    EXPECT_EQ(connection.connectionId, 0);
    EXPECT_TRUE(connection.serverName.empty() && connection.host.empty() && connection.serverSerial.empty());
    EXPECT_EQ(connection.uuid, Identifier{});
    EXPECT_EQ(connection.transportId, Identifier{});
    EXPECT_EQ(connection.lumacastId, Identifier{});
    // The flags are joined with "or", so a single one that starts as true fails the check.
    EXPECT_FALSE(connection.secure || connection.error || connection.remoteAdmin);

    const DeviceEvent device;
    EXPECT_EQ(device.address, 0u);
    EXPECT_EQ(device.state, 0);
    EXPECT_EQ(device.boundConnectionIp, IPv4Bytes{});
    EXPECT_EQ(device.boundConnectionIp6, IPv6Bytes{});
    EXPECT_TRUE(device.nickname.empty());

    const GetPasswordPayload ask;
    EXPECT_EQ(ask.mutex, nullptr);
    EXPECT_EQ(ask.reply, nullptr);
    const LogItemEvent item;
    EXPECT_EQ(item.level, 0u);
}

// Every class that travels on the bus, checked for what the bus needs of it.
template <class T>
class BusPayload : public ::testing::Test {
};
using BusPayloadClasses =
    ::testing::Types<AddressConnIdStringPayload, AppExitRequestPayload, BindAckEvent, ClearAutoUsePayload,
                     ComPortAddedPayload, ConnectionEvent, ConnectionLatencyStatisticPayload, DeviceEvent,
                     EncryptedRequest, GetPasswordPayload, GetTimeInUseAckPayload, HostPortPayload, IPCRequestPayload,
                     IgnoreDevicePayload, ListReverseClientsAckPayload, LogItemEvent, LookupStateChangePayload,
                     LookupStateControlEvent, MessageBoxEvent, PortPowerControlPayload, QualifiedAddressPayload,
                     RemoteExecResponse, RenameServerByHostnamePortEvent, RenameServerPayload,
                     RequestDevicePasswordPayload, ReversePayload, ServerConfigChangedEvent, SetDebugLevelPayload,
                     SetDeviceNicknamePayload, StartServerAdminPayload, StringPayload, ToggleAutoUsePayload,
                     ToggleLumacastPayload, UnbindAckEvent>;
TYPED_TEST_SUITE(BusPayload, BusPayloadClasses);

TYPED_TEST(BusPayload, IsAFrameworkObjectThatTravelsInAnEventAndIsReadOnlyAsItself)
{
    // Checked while compiling: a listed class that loses its base or its copy operations stops the
    // build instead of failing a test.
    static_assert(std::is_base_of_v<wxObject, TypeParam>);
    static_assert(std::is_copy_constructible_v<TypeParam> && std::is_copy_assignable_v<TypeParam>);
    wxThreadEvent event(wxEVT_THREAD, 1);
    // The temporary is gone after this statement, so the calls below work on the copy inside the
    // event.
    event.SetPayload(TypeParam());
    TypeParam out;
    EXPECT_TRUE(ThreadEventBus::holds<TypeParam>(event));
    EXPECT_TRUE(ThreadEventBus::takePayload(event, out));
    // The payload must be recognised by its type: asking for a class that was not stored has to
    // give no, although the event does hold something.
    EXPECT_FALSE(ThreadEventBus::holds<Identifier>(event));
}

TEST(BusPayload, TheTableNamesOnlyClassesThatExist)
{
    // The names of the type list above, repeated as text because the event table stores class
    // names as strings. The two lists have to be kept in step by hand.
    const std::set<std::string> known = {"AddressConnIdStringPayload",
                                         "AppExitRequestPayload",
                                         "BindAckEvent",
                                         "ClearAutoUsePayload",
                                         "ComPortAddedPayload",
                                         "ConnectionEvent",
                                         "ConnectionLatencyStatisticPayload",
                                         "DeviceEvent",
                                         "EncryptedRequest",
                                         "GetPasswordPayload",
                                         "GetTimeInUseAckPayload",
                                         "HostPortPayload",
                                         "IPCRequestPayload",
                                         "IgnoreDevicePayload",
                                         "ListReverseClientsAckPayload",
                                         "LogItemEvent",
                                         "LookupStateChangePayload",
                                         "LookupStateControlEvent",
                                         "MessageBoxEvent",
                                         "PortPowerControlPayload",
                                         "QualifiedAddressPayload",
                                         "RemoteExecResponse",
                                         "RenameServerByHostnamePortEvent",
                                         "RenameServerPayload",
                                         "RequestDevicePasswordPayload",
                                         "ReversePayload",
                                         "ServerConfigChangedEvent",
                                         "SetDebugLevelPayload",
                                         "SetDeviceNicknamePayload",
                                         "StartServerAdminPayload",
                                         "StringPayload",
                                         "ToggleAutoUsePayload",
                                         "ToggleLumacastPayload",
                                         "UnbindAckEvent"};
    for (const ThreadEventInfo& info : allThreadEvents()) {
        // Events without a payload have a null name here, and building a string from null for the
        // lookup would be undefined. The check runs one way only: a listed class that no event
        // names passes unnoticed.
        if (info.payloadClass) {
            EXPECT_EQ(known.count(info.payloadClass), 1u) << info.name << " " << info.payloadClass;
        }
    }
}

}  // namespace
