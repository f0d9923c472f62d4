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
    std::string fallback;
};
const std::map<std::string, Expected>& expectedRegistry()
{
    using T = ConfigType;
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
        EXPECT_TRUE(seen.emplace(entry.path, Expected{entry.type, entry.fallbackText}).second) << "listed twice";
        auto expected = expectedRegistry().find(entry.path);
        ASSERT_NE(expected, expectedRegistry().end()) << "not a key of the program";
        EXPECT_EQ(entry.type, expected->second.type);
        EXPECT_EQ(entry.fallbackText, expected->second.fallback);
    }
    EXPECT_EQ(seen.size(), expectedRegistry().size());
}

class KeysOnFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = qotest::newScratchDir("keys") + "/qocl.ini";
        app.configPath = wxString::FromUTF8(path);
        app.openConfiguration();
    }
    std::string path;
    LocalApplication app{wxApp::GetInstance()};
};

// What the typed reader of a key gives, as the text it would be stored as.
wxString readAsText(const Application& app, const ConfigKeys::Entry& entry)
{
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
    return wxString();
}

TEST_F(KeysOnFile, FreshInstallationReadsEveryDefault)
{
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
    EXPECT_FALSE(qotest::fileExists(path));
}

TEST_F(KeysOnFile, EveryKeyReadsBackWhatWasStoredInAnyLetterCase)
{
    for (const ConfigKeys::Entry& entry : ConfigKeys::all()) {
        SCOPED_TRACE(entry.path);
        const wxString other = wxString(entry.path).Upper();
        switch (entry.type) {
            case ConfigType::Bool:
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
        EXPECT_NE(readAsText(app, entry), entry.fallbackText);
    }
}

TEST_F(KeysOnFile, AutoFindDefaultIsTheApplicationsFlag)
{
    EXPECT_TRUE(configAutoFind(app));
    app.autoFind = false;
    EXPECT_FALSE(configAutoFind(app));
    app.configWriteBool(ConfigKeys::AutoFind.path, true);
    EXPECT_TRUE(configAutoFind(app));
}

TEST(ConfigKeyPatterns, ServerAndDeviceKeys)
{
    EXPECT_EQ(ConfigKeys::autoShareAll(), "/AutoShare/All");
    EXPECT_EQ(ConfigKeys::autoShareServer("hub|eth0"), "/AutoShare/hub|eth0");
    EXPECT_EQ(ConfigKeys::autoShareDevicePort("hub", 0x1234, 0xabcd, 4000000000u),
              "/AutoShare/hub.4660.43981.4000000000");
    EXPECT_EQ(ConfigKeys::autoShareDevice("hub", 2, 1), "/AutoShare/hub.2.1");
    EXPECT_EQ(ConfigKeys::autoSharePort("hub", 17), "/AutoShare/hub.17");
    EXPECT_EQ(ConfigKeys::eventHookDevicePort("onClientBeforeBind", 0xABC, 0x12, 5, "hub"),
              "/Events/onClientBeforeBind.0abc.0012.5.hub");
    EXPECT_EQ(ConfigKeys::eventHookDevice("onClientAfterUnbind", 0xFFFF, 0), "/Events/onClientAfterUnbind.ffff.0000");
    EXPECT_EQ(ConfigKeys::eventHookServer("onClientAfterBind", "hub"), "/Events/onClientAfterBind.hub");
}

}  // namespace
