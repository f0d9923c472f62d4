/*
 * Checks the configuration keys in three ways: the table of fixed keys against a second list,
 * reading and writing through a real file, and the functions that build keys from server names and
 * device numbers. The file tests share a fixture that opens an application on a path in a new
 * scratch directory, so they start from defaults alone. The key-building tests need no file and
 * compare text. Together they require that a stored value is found again under its own key and
 * that no listed server name yields a key belonging to another.
 */
#include "core/ConfigKeys.h"
#include "core/LocalApplication.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <map>
#include <string>

namespace {

// The registry as the product defines it, written out independently of the code's table.
struct Expected {
    ConfigType type;
    // Kept as text for each type, with a Bool written as "0" or "1", so that it compares directly
    // with the table's fallbackText.
    std::string fallback;
};
const std::map<std::string, Expected>& expectedRegistry()
{
    using T = ConfigType;
    // Some numeric-looking defaults are Text, such as SSLPort and RetryAutoUseDelaySec, while
    // SSLReverseLookupPort is a Long. That is why the type is compared as well as the default.
    static const std::map<std::string, Expected> registry = {
        {"/General/AdminMode", {T::Bool, "0"}},
        {"/General/AlwaysOnTop", {T::Bool, "0"}},
        {"/General/AutoExpandTree", {T::Bool, "1"}},
        {"/General/AutoFind", {T::Bool, "1"}},
        {"/General/AutoMinimize", {T::Bool, "0"}},
        {"/General/AutoRefreshLookupPeriod", {T::Long, "30"}},
        {"/General/AutoUseDelaySec", {T::Text, "0"}},
        {"/General/BonjourLookupTimeout", {T::Long, "4"}},
        {"/General/BonjourResolverTimeout", {T::Long, "2"}},
        {"/General/HideMenuItems",
         {T::Text, "IGNORE_DEVICE_MENU_ITEM,REVERSE_CLIENTS_MENU_ITEM,CHECK_FOR_UPDATES_MENU_ITEM"}},
        {"/General/HideSaveDevicePasswordCheckbox", {T::Bool, "0"}},
        {"/General/HotKeys", {T::Text, ""}},
        {"/General/KickUserPrompt", {T::Bool, "1"}},
        {"/General/Language", {T::Text, "EN-US"}},
        {"/General/MainFrameWidth", {T::Long, "400"}},
        {"/General/MainFrameHeight", {T::Long, "250"}},
        {"/General/MainFrameX", {T::Long, "0"}},
        {"/General/MainFrameY", {T::Long, "0"}},
        {"/General/OptimizeIso", {T::Bool, "0"}},
        {"/General/PresavedPasswords", {T::Text, ""}},
        {"/General/QualifyByName", {T::Bool, "1"}},
        {"/General/QualifyByInterface", {T::Bool, "0"}},
        {"/General/QualifyNicknameByAddress", {T::Bool, "1"}},
        {"/General/QualifyNicknameBySerial", {T::Bool, "0"}},
        {"/General/RetryAutoUseDelaySec", {T::Text, "2"}},
        {"/General/ReverseLookup", {T::Bool, "0"}},
        {"/General/ReverseLookupPort", {T::Long, "17600"}},
        {"/General/SSLCAFile", {T::Text, ""}},
        {"/General/SSLClientCert", {T::Text, ""}},
        {"/General/SSLPort", {T::Text, "17601"}},
        {"/General/SSLReverseLookup", {T::Bool, "0"}},
        {"/General/SSLReverseLookupPort", {T::Long, "17599"}},
        {"/General/SetAddressInstanceId", {T::Bool, "0"}},
        {"/General/ShowMenuItems", {T::Text, ""}},
        {"/Settings/ManualHubs", {T::Text, ""}},
        {"/Transport/CompressionLimit", {T::Long, "384"}},
        {"/Transport/PingInterval", {T::Int, "3"}},
        {"/Transport/PingTimeout", {T::Int, "10"}},
    };
    return registry;
}

TEST(ConfigKeys, RegistryHoldsEveryKeyWithItsTypeAndDefault)
{
    std::map<std::string, Expected> seen;
    for (const ConfigKeys::Entry& entry : ConfigKeys::all()) {
        SCOPED_TRACE(entry.path);
        // emplace reports false in second when the path is already there, which exposes a
        // duplicate entry.
        EXPECT_TRUE(seen.emplace(entry.path, Expected{entry.type, entry.fallbackText}).second) << "listed twice";
        auto expected = expectedRegistry().find(entry.path);
        // Must end the test on failure, because the lines below dereference the iterator.
        ASSERT_NE(expected, expectedRegistry().end()) << "not a key of the program";
        EXPECT_EQ(entry.type, expected->second.type);
        EXPECT_EQ(entry.fallbackText, expected->second.fallback);
    }
    // The loop has shown that each entry is unique and expected, so equal sizes mean that no
    // expected key is absent from the table.
    EXPECT_EQ(seen.size(), expectedRegistry().size());
}

class KeysOnFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the directory is new; the file itself does not exist yet, which the
        // fresh-installation test relies on.
        path = qotest::newScratchDir("keys") + "/qocl.ini";
        // The path has to be set before openConfiguration(), so that the test works on the scratch
        // file.
        app.configPath = wxString::FromUTF8(path);
        app.openConfiguration();
    }
    std::string path;
    LocalApplication app{wxApp::GetInstance()};
};

// What the typed reader of a key gives, as the text it would be stored as.
wxString readAsText(const Application& app, const ConfigKeys::Entry& entry)
{
    // Each branch passes the entry's own default to the reader, so a key that is not stored comes
    // back as fallbackText.
    switch (entry.type) {
        case ConfigType::Bool:
            return app.configReadBool(entry.path, wxString(entry.fallbackText) == "1") ? "1" : "0";
        case ConfigType::Long:
            return wxString::Format("%ld", app.configReadLong(entry.path, atol(entry.fallbackText)));
        case ConfigType::Int:
            return wxString::Format("%d", app.configReadInt(entry.path, atoi(entry.fallbackText)));
        case ConfigType::Text:
            return app.configReadString(entry.path, wxString(entry.fallbackText));
    }
    // Reached only if the type is none of the four above.
    return wxString();
}

TEST_F(KeysOnFile, FreshInstallationReadsEveryDefault)
{
    // configValue returns the key's own type, hence the comparison with bool, number and text
    // here; the loop below covers the whole table as text.
    EXPECT_EQ(configValue(app, ConfigKeys::AdminMode), false);
    EXPECT_EQ(configValue(app, ConfigKeys::AutoExpandTree), true);
    EXPECT_EQ(configValue(app, ConfigKeys::AutoRefreshLookupPeriod), 30);
    EXPECT_EQ(configValue(app, ConfigKeys::HideMenuItems),
              "IGNORE_DEVICE_MENU_ITEM,REVERSE_CLIENTS_MENU_ITEM,CHECK_FOR_UPDATES_MENU_ITEM");
    EXPECT_EQ(configValue(app, ConfigKeys::PingTimeout), 10);
    EXPECT_EQ(configValue(app, ConfigKeys::RetryAutoUseDelaySec), "2");
    for (const ConfigKeys::Entry& entry : ConfigKeys::all()) {
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(readAsText(app, entry), entry.fallbackText);
    }
    // Reading defaults leaves the file as it was: nothing written back.
    app.configStore().flush();
    // The flush comes first so that a pending write would have reached the disk and created the
    // file.
    EXPECT_FALSE(qotest::fileExists(path));
}

TEST_F(KeysOnFile, EveryKeyReadsBackWhatWasStoredInAnyLetterCase)
{
    for (const ConfigKeys::Entry& entry : ConfigKeys::all()) {
        SCOPED_TRACE(entry.path);
        // Upper-cases the group as well as the name, while the read below uses the path as listed.
        const wxString other = wxString(entry.path).Upper();
        switch (entry.type) {
            case ConfigType::Bool:
                // Every branch stores something other than the default: a Bool is inverted, a
                // number grows by 7 (PingInterval goes from 3 to 10), and a text gains an "x",
                // which makes even an empty default differ.
                app.configWriteBool(other, wxString(entry.fallbackText) != "1");
                break;
            case ConfigType::Long:
            case ConfigType::Int:
                app.configWriteInt(other, atol(entry.fallbackText) + 7, false);
                break;
            case ConfigType::Text:
                app.configWriteString(other, wxString(entry.fallbackText) + "x");
                break;
        }
        // A lookup that missed the upper-case key would return the default, so a difference is
        // enough to show that the stored value was found.
        EXPECT_NE(readAsText(app, entry), entry.fallbackText);
    }
}

TEST_F(KeysOnFile, AutoFindDefaultIsTheApplicationsFlag)
{
    EXPECT_TRUE(configAutoFind(app));
    // Nothing is stored yet, so the answer has to follow the flag when it changes.
    app.autoFind = false;
    EXPECT_FALSE(configAutoFind(app));
    app.configWriteBool(ConfigKeys::AutoFind.path, true);
    // The flag is still false here, so the true can only come from the stored value, which takes
    // precedence.
    EXPECT_TRUE(configAutoFind(app));
}

// A server's keys hold what was written to them after the program starts again, and only
// they: the file cuts blanks at the end of a name when it reads it, refuses a name that
// begins with "!", and takes "." and ".." for groups.
TEST_F(KeysOnFile, EveryServersKeysReadBackTheirOwnValuesAfterARestart)
{
    const wxString names[] = {"Hub", "Hub ", "Hub  ", " Hub", " ", "!Hub", "!Hub.7", "!", ".", "..", "Hub.7 "};
    const char* const hook = "onClientBeforeBind";
    std::map<wxString, wxString> written;  // key -> value
    for (const wxString& name : names) {
        // Six keys for each of the eleven names, covering every form that contains a server name.
        for (const wxString& key :
             {ConfigKeys::autoShareServer(name), ConfigKeys::autoSharePort(name, 7),
              ConfigKeys::autoShareDevice(name, 2, 1), ConfigKeys::autoShareDevicePort(name, 2, 1, 7),
              ConfigKeys::eventHookServer(hook, name), ConfigKeys::eventHookDevicePort(hook, 1, 2, 7, name)}) {
            // The running number and the name make the values distinct, so two keys that the file
            // treats as one would show up as a wrong value.
            const wxString value = wxString::Format("value %zu of [%s]", written.size(), name);
            EXPECT_TRUE(app.configWriteString(key, value)) << key;
            written[key] = value;
        }
    }
    // Closing and reopening the store stands in for a restart: the values must now come from the
    // file.
    app.configStore().close();
    app.openConfiguration();
    const std::map<wxString, wxString> group = app.configStore().readGroup("/AutoShare");
    for (const auto& [key, value] : written) {
        EXPECT_EQ(app.configReadString(key, "<missing>").utf8_string(), value.utf8_string()) << key;
        if (key.StartsWith("/AutoShare/")) {
            // The group's map is looked up by the lower-case last part of the key, so a key must
            // also appear correctly when its group is listed, not just when read by itself.
            auto entry = group.find(key.AfterLast('/').Lower());
            EXPECT_TRUE(entry != group.end() && entry->second == value) << key;
        }
    }
}

TEST(ConfigKeyPatterns, ServerAndDeviceKeys)
{
    EXPECT_EQ(ConfigKeys::autoShareAll(), "/AutoShare/All");
    EXPECT_EQ(ConfigKeys::autoShareServer("hub|eth0"), "/AutoShare/hub|eth0");
    // Switch keys write their numbers in decimal: 0x1234 becomes 4660 and 0xabcd becomes 43981.
    // The address is above the signed 32-bit maximum, so it would turn negative if formatted as
    // signed.
    EXPECT_EQ(ConfigKeys::autoShareDevicePort("hub", 0x1234, 0xabcd, 4000000000u),
              "/AutoShare/hub.4660.43981.4000000000");
    EXPECT_EQ(ConfigKeys::autoShareDevice("hub", 2, 1), "/AutoShare/hub.2.1");
    EXPECT_EQ(ConfigKeys::autoSharePort("hub", 17), "/AutoShare/hub.17");
    // Hook keys differ from switch keys: the two device numbers are lower-case hexadecimal padded
    // to four digits, the address stays decimal, and the server name comes last.
    EXPECT_EQ(ConfigKeys::eventHookDevicePort("onClientBeforeBind", 0xABC, 0x12, 5, "hub"),
              "/Events/onClientBeforeBind.0abc.0012.5.hub");
    EXPECT_EQ(ConfigKeys::eventHookDevice("onClientAfterUnbind", 0xFFFF, 0), "/Events/onClientAfterUnbind.ffff.0000");
    EXPECT_EQ(ConfigKeys::eventHookServer("onClientAfterBind", "hub"), "/Events/onClientAfterBind.hub");
}

// Names and numbers are joined with "." and keys compare in any letter case: a server must
// not be able to pick a name under which another server's switch or hook reads as its own
// (a port switch of "GoodHub" as the whole of "GoodHub.7", a device kind's hook as a server's).
TEST(ConfigKeyPatterns, NoServerNameTakesTheSwitchOrHookOfAnother)
{
    // Each name imitates a joined key or differs from another in case. Unescaped, port 1027 of
    // "goodhub.24577" and device kind 24577.1027 of "GoodHub" would both give
    // "goodhub.24577.1027".
    const wxString names[] = {
        "GoodHub",   "GoodHub.7",           "GoodHub.24577.1027",  "GoodHub.24577.1027.7", "goodhub.24577", "aLL",
        "0403.6001", "0403.6001.7.GoodHub", "0A5C.00FF.7.goodhub", "GoodHub|eth0",         "GoodHub|eth0.7"};
    std::map<wxString, wxString> owner;  // key in lower case -> whose it is
    auto claim = [&](const wxString& key, const wxString& who) {
        // emplace leaves an existing entry alone, so the first claimant stays the owner. The same
        // owner may claim a key again; a different one fails the check.
        const auto [it, fresh] = owner.emplace(key.Lower(), who);
        EXPECT_TRUE(fresh || it->second == who) << key << " belongs to " << it->second << " and to " << who;
    };
    const char* const hook = "onClientAfterBind";
    // Claimed before any server, so that the name "aLL" fails if its switch reads as the one for
    // all servers.
    claim(ConfigKeys::autoShareAll(), "every server");
    for (const auto& [vendor, product] : {std::pair{0x0403, 0x6001}, std::pair{0x0A5C, 0x00FF}})
        claim(ConfigKeys::eventHookDevice(hook, vendor, product), "a device kind");
    // Hook keys are claimed alongside the switches because the name comes last in them: device
    // 0a5c.00ff at address 7 on "GoodHub" would otherwise equal the server hook of
    // "0A5C.00FF.7.goodhub".
    for (const wxString& name : names) {
        claim(ConfigKeys::autoShareServer(name), name);
        claim(ConfigKeys::eventHookServer(hook, name), name);
        // The addresses repeat numbers found in the names and device kinds, which makes accidental
        // matches as likely as possible.
        for (uint32_t address : {7u, 1027u, 24577u}) {
            claim(ConfigKeys::autoSharePort(name, address), name);
            // The switch functions take the product before the vendor, the hook functions below
            // the vendor before the product. These are the same devices: 0x0403 is 1027 and 0x6001
            // is 24577.
            for (const auto& [product, vendor] : {std::pair{24577, 1027}, std::pair{7, 7}}) {
                claim(ConfigKeys::autoShareDevice(name, product, vendor), name);
                claim(ConfigKeys::autoShareDevicePort(name, product, vendor, address), name);
            }
            for (const auto& [vendor, product] : {std::pair{0x0403, 0x6001}, std::pair{0x0A5C, 0x00FF}})
                claim(ConfigKeys::eventHookDevicePort(hook, vendor, product, address, name), name);
        }
    }
    // (Names that differ in letter case only are one name to the file, as they always were.)
    // Only names that could be read so change their keys; every other name keeps its own.
    EXPECT_EQ(ConfigKeys::autoShareServer("GoodHub.7"), "/AutoShare/GoodHub%2E7");
    // Only the dot inside the name is escaped, as %2E; the dot that joins the address stays, so
    // the two can be told apart.
    EXPECT_EQ(ConfigKeys::autoSharePort("GoodHub.7", 7), "/AutoShare/GoodHub%2E7.7");
    // Here the first letter is escaped, as %41, because the name has no dot to change.
    EXPECT_EQ(ConfigKeys::autoShareServer("All"), "/AutoShare/%41ll");
    EXPECT_EQ(ConfigKeys::eventHookServer(hook, "0403.6001"), "/Events/onClientAfterBind.0403%2E6001");
    EXPECT_EQ(ConfigKeys::autoShareServer("hub1.example.com"), "/AutoShare/hub1.example.com");
    // What follows the dot is not a plain number, so it cannot be mistaken for an address and the
    // name stays as it is.
    EXPECT_EQ(ConfigKeys::autoSharePort("hub.7a", 7), "/AutoShare/hub.7a.7");
    EXPECT_EQ(ConfigKeys::autoShareServer("Allen"), "/AutoShare/Allen");
    // Three or five digits in the second part do not match the four-digit form of a device number,
    // so neither this name nor the next is escaped.
    EXPECT_EQ(ConfigKeys::eventHookServer(hook, "0403.600"), "/Events/onClientAfterBind.0403.600");
    EXPECT_EQ(ConfigKeys::eventHookServer(hook, "0403.60012"), "/Events/onClientAfterBind.0403.60012");
}

}  // namespace
