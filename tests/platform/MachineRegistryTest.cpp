// The machine's registry: keys and values as programs leave them, read back by anyone,
// changed only by an elevated process.

#include "platform/win32/MachineRegistry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/win32/WinError.h"
#include "support/TestMachine.h"

namespace {

using platform::RegistryKeyContents;

// Elevation is read from QOCL_ELEVATED, so each test starts elevated and the variable is cleared
// afterwards for whatever runs next in the process.
class MachineRegistry : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("QOCL_ELEVATED", "1", 1); }
    void TearDown() override { ::unsetenv("QOCL_ELEVATED"); }
};

TEST_F(MachineRegistry, KeepsValuesInOrderAndListsSubkeysByName)
{
    const std::string key = "SOFTWARE\\Test\\Keeps";
    // "b" is written before "a" so that the sorted listing below cannot simply be the order of
    // creation. Both are written before the parent key has any value of its own.
    ASSERT_EQ(platform::machineRegistrySetValue(key + "\\b", {"x", platform::kRegistryString, "1"}), 0u);
    ASSERT_EQ(platform::machineRegistrySetValue(key + "\\a", {"x", platform::kRegistryString, "1"}), 0u);
    ASSERT_EQ(platform::machineRegistrySetValue(key, {"Second", platform::kRegistryExpandString, "tab\there\nline\\"}), 0u);
    ASSERT_EQ(platform::machineRegistrySetValue(key, {"First", platform::kRegistryDword, "7"}), 0u);
    // Names do not tell case apart: this replaces the value and keeps its place.
    ASSERT_EQ(platform::machineRegistrySetValue("software\\TEST\\keeps", {"SECOND", platform::kRegistryString, "v"}), 0u);

    RegistryKeyContents contents;
    ASSERT_EQ(platform::machineRegistryReadKey(key, &contents), 0u);
    EXPECT_EQ(contents.subkeys, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(contents.values.size(), 2u);
    // The value keeps the spelling and place of its first write, although it was replaced as
    // "SECOND", while its type and data are those of the later write.
    EXPECT_EQ(contents.values[0].name, "Second");
    EXPECT_EQ(contents.values[0].type, platform::kRegistryString);
    EXPECT_EQ(contents.values[0].data, "v");
    EXPECT_EQ(contents.values[1].name, "First");

    ASSERT_EQ(platform::machineRegistrySetValue(key, {"Text", platform::kRegistryString, "tab\there\nline\\"}), 0u);
    ASSERT_EQ(platform::machineRegistryReadKey(key, &contents), 0u);
    // A new name goes to the end, hence back(). The tab, line break and closing backslash must
    // come back unchanged, though each could upset a store that keeps values as lines of text.
    EXPECT_EQ(contents.values.back().data, "tab\there\nline\\");

    EXPECT_EQ(platform::machineRegistryDeleteKey(key), 0u);
    // Deleting a key takes its subkeys along, and deleting it a second time reports that it is not
    // there instead of succeeding quietly.
    EXPECT_EQ(platform::machineRegistryReadKey(key + "\\a", &contents), platform::kErrorFileNotFound);
    EXPECT_EQ(platform::machineRegistryDeleteKey(key), platform::kErrorFileNotFound);
}

TEST_F(MachineRegistry, EveryMachineHasTheUninstallKey)
{
    RegistryKeyContents contents;
    // Nothing here creates the key first, so a reader can list it without treating a missing key
    // as a special case.
    EXPECT_EQ(platform::machineRegistryReadKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", &contents), 0u);
}

TEST_F(MachineRegistry, RefusesChangesOfAProcessThatIsNotElevatedAndPathsThatLeaveTheTree)
{
    ::unsetenv("QOCL_ELEVATED");
    EXPECT_EQ(platform::machineRegistrySetValue("SOFTWARE\\Plain", {"x", platform::kRegistryString, "1"}),
              platform::kErrorAccessDenied);
    RegistryKeyContents contents;
    // Reading needs no elevation: the answer is "not found" and not "access denied", which also
    // shows that the refused write left no key behind.
    EXPECT_EQ(platform::machineRegistryReadKey("SOFTWARE\\Plain", &contents), platform::kErrorFileNotFound);
    ::setenv("QOCL_ELEVATED", "1", 1);
    // Elevated again, so a refusal can only be about the name: an empty path, a parent step, an
    // empty part between two backslashes, a forward slash and a lone dot. Reads must turn down the
    // same paths as writes.
    for (const char* path : {"", "SOFTWARE\\..\\x", "SOFTWARE\\\\x", "a/b", "SOFTWARE\\."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(platform::machineRegistrySetValue(path, {"x", platform::kRegistryString, "1"}),
                  platform::kErrorInvalidName);
        EXPECT_EQ(platform::machineRegistryReadKey(path, &contents), platform::kErrorInvalidName);
    }
}

}  // namespace
