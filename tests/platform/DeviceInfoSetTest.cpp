/*
 * Runs the steps that build a device node, which are class, then name, then hardware ids, and
 * compares the error code of each with the expected one. The steps share the state of one set, so
 * a step that fails or is left out makes the later ones answer with an invalid handle. A set that
 * has passed every step is never registered here, since that would reach the machine.
 */
#include "platform/win32/DeviceInfoSet.h"
#include "platform/win32/WinError.h"

#include <gtest/gtest.h>

namespace {

using platform::DeviceInfoSet;

constexpr const char* kUsbClass = "{36fc9e60-c465-11cf-8056-444553540000}";

// The steps before the registration, each with what it refuses; the registration itself asks
// the machine (tests/e2e).
TEST(DeviceInfoSet, EachStepRefusesWhatItCannotUse)
{
    // The last three fields are the codes expected from the three steps in order, 0 meaning
    // success. For "no braces" the class is refused as invalid, and the name and the ids then get
    // the invalid-handle code although they are well formed.
    struct Case {
        const char* what;
        std::string classGuid, name;
        std::vector<std::string> ids;
        uint32_t create, createDevice, setIds;
    };
    const Case cases[] = {
        {"a whole node", kUsbClass, "USB", {"ROOT\\TWHCD"}, 0, 0, 0},
        {"upper-case class", "{36FC9E60-C465-11CF-8056-444553540000}", "USB", {"ROOT\\TWUSB3HC", "X"}, 0, 0, 0},
        {"no braces", "36fc9e60-c465-11cf-8056-444553540000", "USB", {"ROOT\\TWHCD"}, platform::kErrorInvalidClass,
         platform::kErrorInvalidHandle, platform::kErrorInvalidHandle},
        {"not hex", "{36fc9e60-c465-11cf-8056-44455354000g}", "USB", {"ROOT\\TWHCD"}, platform::kErrorInvalidClass,
         platform::kErrorInvalidHandle, platform::kErrorInvalidHandle},
        {"empty name", kUsbClass, "", {"ROOT\\TWHCD"}, 0, platform::kErrorInvalidDevinstName,
         platform::kErrorInvalidHandle},
        {"name with a separator", kUsbClass, "USB\\0000", {"ROOT\\TWHCD"}, 0, platform::kErrorInvalidDevinstName,
         platform::kErrorInvalidHandle},
        {"name with a blank", kUsbClass, "U B", {"ROOT\\TWHCD"}, 0, platform::kErrorInvalidDevinstName,
         platform::kErrorInvalidHandle},
        {"no ids", kUsbClass, "USB", {}, 0, 0, platform::kErrorInvalidData},
        {"an empty id", kUsbClass, "USB", {"ROOT\\TWHCD", ""}, 0, 0, platform::kErrorInvalidData},
        {"an id with the list separator", kUsbClass, "USB", {"ROOT\\A;B"}, 0, 0, platform::kErrorInvalidData},
        {"an id too long", kUsbClass, "USB", {std::string(200, 'A')}, 0, 0, platform::kErrorInvalidData},
    };
    for (const Case& c : cases) {
        DeviceInfoSet set;
        EXPECT_EQ(set.create(c.classGuid), c.create) << c.what;
        EXPECT_EQ(set.createDevice(c.name), c.createDevice) << c.what;
        EXPECT_EQ(set.setHardwareIds(c.ids), c.setIds) << c.what;
        // Only a set whose ids were refused goes on to the registration; a complete one would
        // register a real node.
        if (c.setIds != 0) {
            EXPECT_EQ(set.registerDevice(), platform::kErrorInvalidHandle) << c.what;
        }
        EXPECT_EQ(set.instancePath(), "") << c.what;
    }
}

TEST(DeviceInfoSet, StepsOutOfOrderAreRefused)
{
    DeviceInfoSet set;
    EXPECT_EQ(set.createDevice("USB"), platform::kErrorInvalidHandle);
    EXPECT_EQ(set.setHardwareIds({"ROOT\\TWHCD"}), platform::kErrorInvalidHandle);
    EXPECT_EQ(set.registerDevice(), platform::kErrorInvalidHandle);
    ASSERT_EQ(set.create(kUsbClass), 0u);
    // A set takes one class: even the same class a second time is refused, and the refusal does
    // not undo the first, as the later createDevice succeeds.
    EXPECT_EQ(set.create(kUsbClass), platform::kErrorInvalidHandle);
    // A class without a device is not enough to register.
    EXPECT_EQ(set.registerDevice(), platform::kErrorInvalidHandle);
    ASSERT_EQ(set.createDevice("USB"), 0u);
    EXPECT_EQ(set.createDevice("USB"), platform::kErrorInvalidHandle);
    // Ids may be set again before the registration.
    EXPECT_EQ(set.setHardwareIds({"ROOT\\TWHCD"}), 0u);
    EXPECT_EQ(set.setHardwareIds({"ROOT\\TWUSB3HC"}), 0u);
}

}  // namespace
