/*
 * Runs the core inside CoreHarness and checks which hook commands ran, what was posted and what
 * was stored. A typical test starts the core with INI text, announces a connection and then its
 * device, sends a request, acknowledgement or custom event, and reads the outcome through
 * takePosted, hooks, setting or the log. The connection has to come before the device, because
 * hook and auto-use keys are built from the server's name. Output read by hooks() adds up during a
 * test, so an unchanged text proves that nothing more ran. The key encoding is also checked
 * directly at the end, without a core.
 */
#include "CoreHarness.h"

#include "core/ConfigKeys.h"
#include "core/ConfigStore.h"
#include "platform/win32/MachineFolder.h"
#include "support/ProcessRunner.h"

#include <chrono>

namespace {

using coretest::CoreHarness;
using coretest::Posted;

// Shares one way to write the settings, one command whose run leaves a trace, and one device with
// known ids, so that a test spells out only the keys it is about.
class EventHooks : public CoreHarness {
protected:
    // An INI text with one "[Events]" group holding the given entries.
    static std::string events(std::initializer_list<std::pair<std::string, std::string>> entries)
    {
        // Entries are written in the order given and without any escaping, so a test controls the
        // exact file text and can list keys in an order that differs from the lookup order.
        std::string ini = "[Events]\n";
        for (const auto& [name, value] : entries) ini += name + "=" + value + "\n";
        return ini;
    }
    // A run appears in hooks() as one line, such as "0|A" for the word A; an elevated start has 1
    // in front. The word is not quoted, so "bound 3" reaches the script as two arguments.
    std::string mark(const std::string& word) const { return hookScript() + " " + word; }
    // The default ids form the key part "0403.6001", and the address 3 used here is the "3" in
    // longer keys such as "0403.6001.3.TestHub".
    void readyDevice(uint16_t vid = 0x0403, uint16_t pid = 0x6001)
    {
        connection(1, "TestHub");
        device(1, 3, 1, false, vid, pid);
    }
};

// The INI lists the keys from broad to narrow while the expected output is A, B, C, so the order
// comes from the lookup and not from the file: ids with address and server, then ids alone, then
// server alone.
TEST_F(EventHooks, BeforeBindHooksAllRunInOrderAndEndBeforeTheRequestIsPosted)
{
    startCore(events({{"onClientBeforeBind.TestHub", mark("C")},
                      {"onClientBeforeBind.0403.6001", mark("B")},
                      {"onClientBeforeBind.0403.6001.3.TestHub", mark("A")}}));
    readyDevice();
    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    const std::vector<Posted> posted = takePosted();
    // An assertion that stops the test, since posted[0] is read next.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, EVT_USE_DEVICE);
    // hooksSoFar holds the hook output as it stood when the event was handled. Had the core posted
    // first and run the hooks afterwards, lines would be absent here even though hooks() showed
    // them later.
    EXPECT_EQ(posted[0].hooksSoFar, "0|A\n0|B\n0|C\n") << "the hooks had ended when the request was handled";
    EXPECT_TRUE(
        logHas("INFO  :Executed /Events/onClientBeforeBind.0403.6001.3.TestHub \"" + mark("A") + "\" returned 0"))
        << log();
}

// Here a narrower key hides the broader ones: with both the address key and the ids key present,
// only "port" is written. Before a bind, by contrast, every matching key runs.
TEST_F(EventHooks, TheHooksAfterBindAndAroundUnbindRunOnlyTheFirstKeyThatExists)
{
    struct Case {
        const char* hook;
        std::vector<std::pair<std::string, std::string>> keys;  // suffix after the hook name, word
        const char* expected;
    };
    // Ids in keys have four hex digits, so 0x0A5C and 0x00FF give "0a5c.00ff". In the fourth row
    // ".A5C.FF" lacks the leading zeros and ".0A5C.00FF.3" lacks the server, so neither is a key
    // that the lookup tries, and nothing runs.
    const Case cases[] = {
        {"onClientAfterBind", {{".0a5c.00ff", "kind"}, {".TestHub", "server"}}, "0|kind\n"},
        {"onClientAfterBind", {{".TestHub", "server"}}, "0|server\n"},
        {"onClientBeforeUnbind", {{".0a5c.00ff.3.TestHub", "port"}, {".0a5c.00ff", "kind"}}, "0|port\n"},
        {"onClientBeforeUnbind", {{".A5C.FF", "wrong case"}, {".0A5C.00FF.3", "no server"}}, ""},
        {"onClientAfterUnbind", {{".0a5c.00ff", "kind"}, {".TestHub", "server"}}, "0|kind\n"},
    };
    // Each row goes through a whole bind and unbind, so all the hook points are passed, and only
    // the configured one may leave a line.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hook) + " " + c.expected);
        std::string ini = "[Events]\n";
        for (const auto& [suffix, word] : c.keys) ini += c.hook + suffix + "=" + mark(word) + "\n";
        startCore(ini);
        readyDevice(0x0A5C, 0x00FF);
        request(EVT_USE_DEVICE_REQUEST, 3, 1);
        bindAck(3, 1, 0);
        // The device is reported again with 3 where the first report had 1, so the stop request
        // meets a device whose state has moved on since the bind.
        device(1, 3, 3, false, 0x0A5C, 0x00FF);
        request(EVT_STOP_USING_DEVICE_REQUEST, 3, 1);
        unbindAck(3, 1, 0);
        EXPECT_EQ(hooks(), c.expected) << log();
        // Hook output adds up, so each row needs a new core and an empty record. The framework
        // calls TearDown once more after the test, which is why SetUp must follow here even on the
        // last row.
        TearDown();
        SetUp();
    }
}

TEST_F(EventHooks, AHookRunsThroughTheCommandProcessorAndItsStatusIsTheProcessorsResult)
{
    // No settings are needed: the commands are handed to executeClientHook directly, and the key
    // serves only to label the log line.
    startCore();
    struct Case {
        std::string command;
        std::string logged;  // what follows the key in the log line
    };
    const std::string out = dir_ + "/out.txt";
    // The status is the shell's own: 127 is its answer for a program it cannot find, and an empty
    // command succeeds with 0. In the last row the shell kills itself through "$$", so there is no
    // exit code and -1 is logged.
    const Case cases[] = {
        {"exit 3", "\"exit 3\" returned 3"},
        // Redirections, quotes and separators are the processor's; "%" is logged as it stands.
        {"echo B1 >> " + out + "; echo \"B 2\" 100% >>" + out,
         "\"echo B1 >> " + out + "; echo \"B 2\" 100% >>" + out + "\" returned 0"},
        {hookScript() + " 'a b' c", "\"" + hookScript() + " 'a b' c\" returned 0"},
        {dir_ + "/no-such-program", "\"" + dir_ + "/no-such-program\" returned 127"},
        {"", "\"\" returned 0"},
        {"kill -KILL $$", "\"kill -KILL $$\" returned -1"},
    };
    for (const Case& c : cases) app_->executeClientHook("/Events/onClientAfterBind.x", c.command);
    for (const Case& c : cases)
        EXPECT_TRUE(logHas("Executed /Events/onClientAfterBind.x " + c.logged)) << c.command << "\n" << log();
    // Both echo commands append, so the order of the lines shows that the part after ";" ran
    // second. A file that was not created counts as empty text, which fails the comparison with a
    // readable message.
    EXPECT_EQ(qotest::fileExists(out) ? qotest::readFile(out) : "", "B1\nB 2 100%\n");
    // The shell takes the quotes off 'a b' before the script sees it, and the script writes its
    // arguments joined by spaces. The third row alone uses the script, so one line is expected.
    EXPECT_EQ(hooks(), "0|a b c\n") << "the hook ended before its status was logged";
}

TEST_F(EventHooks, AnElevatedHookGoesThroughTheElevationPolicyAndIsNotWaitedFor)
{
    startCore();
    const std::string key = "/Events/onClientBeforeBind.TestHub";
    // The machine setting decides whether an elevated start is allowed. It must be in place before
    // the hook is started, and without it the rest would prove nothing.
    ASSERT_TRUE(platform::setMachineSetting("elevation", "refuse"));
    app_->executeClientHook(key, "$ELEVATE$ " + hookScript() + " refused");
    // The log shows the command without its marker, and 0 even for a refused start: as the core
    // does not wait, there is no exit status to report.
    EXPECT_TRUE(logHas("Executed " + key + " \"" + hookScript() + " refused\" returned 0")) << log();

    ASSERT_TRUE(platform::setMachineSetting("elevation", "grant"));
    // Markers are removed at both ends together with the outer spaces, so the command logged below
    // starts at the script and ends at "one".
    app_->executeClientHook(key, "  $ELEVATE$" + hookScript() + " \"two words\" one$ELEVATE$  ");
    // The start returns before the script has written its line, so the output has to be awaited. A
    // line from the refused start would also make the comparison below fail.
    EXPECT_TRUE(qotest::waitUntil([&] { return !hooks().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(hooks(), "1|two words one\n") << "only the granted start ran, elevated, with its split arguments";
    EXPECT_TRUE(logHas("Executed " + key + " \"" + hookScript() + " \"two words\" one\" returned 0")) << log();

    // A marker with nothing behind it leaves an empty command, which is still logged.
    app_->executeClientHook(key, "$ELEVATE$");
    EXPECT_TRUE(logHas("Executed " + key + " \"\" returned 0")) << log();
}

TEST_F(EventHooks, CustomEventWordsGoToTheirEventsAndOtherTextsToTheServer)
{
    startCore();
    readyDevice();
    // The words match in any case but only as the whole text: "PORT=ON" becomes a port power event
    // with "on", while "port = on" with its spaces goes to the server as it is. In server texts
    // the id placeholders are filled in, and $ADDRESS$ and $SERVER_SERIAL$ stay as written.
    const std::pair<const char*, Posted> cases[] = {
        {"POWER_cycle_port", {EVT_POWER_CYCLE_PORT, 3, 1, "", {}}},
        {"claim_port", {EVT_CLAIM_PORT, 3, 1, "", {}}},
        {"Release_Port", {EVT_RELEASE_PORT, 3, 1, "", {}}},
        {"PORT=ON", {EVT_PORT_POWER, 3, 1, "on", {}}},
        {"port=off", {EVT_PORT_POWER, 3, 1, "off", {}}},
        {"port = on", {EVT_CUSTOM_EVENT, 3, 1, "port = on", {}}},
        {"hi $VENDOR_ID$:$PRODUCT_ID$ $ADDRESS$ $SERVER_SERIAL$",
         {EVT_CUSTOM_EVENT, 3, 1, "hi 0403:6001 $ADDRESS$ $SERVER_SERIAL$", {}}},
    };
    for (const auto& [text, expected] : cases) {
        customEvent(3, 1, text);
        std::vector<Posted> want{expected};
        if (expected.id == EVT_POWER_CYCLE_PORT) {
            // The core's power cycle: off at once, on a second later.
            want.push_back({EVT_PORT_POWER, 3, 1, "off", {}});
            // With these two entries the core must have posted three events: the power cycle, then
            // off, then on.
            want.push_back({EVT_PORT_POWER, 3, 1, "on", {}});
            // The "on" comes from a timer, so the event loop has to run until it arrives. The wait
            // ends as soon as the third event is there; 20 seconds is only the limit.
            runEventLoopUntil([&] { return posted_.size() >= want.size(); }, std::chrono::seconds(20));
        }
        // The whole list is compared, so a surplus event fails as well as an absent one.
        EXPECT_EQ(takePosted(), want) << text;
    }
    // The same word posted an event for address 3 on connection 1, so only the unknown address or
    // connection can be what stops it here.
    customEvent(4, 1, "claim_port");  // unknown device
    customEvent(3, 2, "claim_port");  // unknown connection
    EXPECT_TRUE(takePosted().empty());
}

TEST_F(EventHooks, AHookIsStoredAndRemovedByCustomEventAndAppliesToTheNextBind)
{
    startCore();
    readyDevice();
    // Placeholders are filled in when the hook is stored, on both sides of the "=". The entry
    // therefore belongs to 0403.6001 and its command keeps the address 3 of the device that was
    // current at that time.
    customEvent(3, 1, "onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=" + mark("bound $ADDRESS$"));
    EXPECT_EQ(setting("/Events/onClientAfterBind.0403.6001"), mark("bound 3"));
    // The file is read without a flush, so this holds only if setting a hook also saves it.
    EXPECT_NE(qotest::readFile(dir_ + "/qocl.ini").find("onClientAfterBind.0403.6001="), std::string::npos)
        << "written at once";
    bindAck(3, 1, 0);
    EXPECT_EQ(hooks(), "0|bound 3\n");

    // Upper case names the same entry; REMOVE in any case deletes it and its empty group.
    customEvent(3, 1, "ONCLIENTAFTERBIND.0403.6001=ReMoVe");
    EXPECT_EQ(setting("/Events/onClientAfterBind.0403.6001"), "<absent>");
    EXPECT_EQ(qotest::readFile(dir_ + "/qocl.ini").find("[Events]"), std::string::npos)
        << qotest::readFile(dir_ + "/qocl.ini");
    bindAck(3, 1, 0);
    EXPECT_EQ(hooks(), "0|bound 3\n") << "nothing runs any more";

    // Texts that are no hook setting change nothing.
    const std::string before = qotest::readFile(dir_ + "/qocl.ini");
    // These are posted as hook settings directly, so the handler's own check has to turn them
    // down: the first has no "=", the second names no hook, and the third would climb out of
    // "/Events" if read as a path.
    for (const char* text :
         {"onClientAfterBind.0403.6001", "General/Language=XX", "onClientX/../../General/Language=XX"})
        ThreadEventBus::postPayload(EVT_SET_CLIENT_HOOK, AddressConnIdStringPayload(3, 1, text));
    // Posted events wait in the queue, so without this the file would be compared before the texts
    // were handled.
    drainEventLoop();
    EXPECT_EQ(qotest::readFile(dir_ + "/qocl.ini"), before);
    EXPECT_EQ(setting("/General/Language"), "<absent>");
}

TEST_F(EventHooks, AServerSerialReachesAHookCommandOnlyWhenItIsPlainText)
{
    startCore();
    connection(1, "TestHub");
    // The last argument is the serial. A stored command is later run by a shell, to which ";",
    // spaces and quotes have a meaning, so the whole setting is dropped instead of being stored
    // with a changed serial.
    device(1, 3, 1, false, 0x0403, 0x6001, "FT232R", "S;X \"Y\"");
    customEvent(3, 1, "onClientBeforeBind.0403.6001=" + mark("$SERVER_SERIAL$"));
    EXPECT_EQ(setting("/Events/onClientBeforeBind.0403.6001"), "<absent>") << "dropped";

    // In the name it is key text: it stays inside "/Events".
    device(1, 3, 1, false, 0x0403, 0x6001, "FT232R", "x/../../General/Language");
    customEvent(3, 1, "onClientBeforeBind.$SERVER_SERIAL$=" + mark("by serial"));
    EXPECT_EQ(setting("/General/Language"), "<absent>");
    // Each "/" becomes "%2F", so the dots between them no longer form a path step and the text
    // stays one entry name.
    EXPECT_EQ(setting("/Events/onClientBeforeBind.x%2F..%2F..%2FGeneral%2FLanguage"), mark("by serial"));

    // Nor can the name's serial end the name: the setting is its name, "=" and its command,
    // and a serial holding "=" would have put its rest before the command as a command of its
    // own, under the key of the server named by the serial's first part.
    device(1, 3, 1, false, 0x0403, 0x6001, "FT232R", "a=touch pwned;#");
    customEvent(3, 1, "onClientBeforeBind.$SERVER_SERIAL$=" + mark("by serial"));
    EXPECT_EQ(setting("/Events/onClientBeforeBind.a"), "<absent>");
    EXPECT_EQ(setting(ConfigKeys::eventHookServer("onClientBeforeBind", "a=touch pwned;#")), "<absent>") << "dropped";

    device(1, 3, 1, false, 0x0403, 0x6001, "FT232R", "SER-1_2.3");
    // This is the key that stayed absent at the start, now stored with a serial of letters,
    // digits, "-", "_" and ".", so it was the serial's text that caused the drop.
    customEvent(3, 1, "onClientBeforeBind.0403.6001=" + mark("$SERVER_SERIAL$"));
    EXPECT_EQ(setting("/Events/onClientBeforeBind.0403.6001"), mark("SER-1_2.3"));
}

// A hook named with the serial is stored under the key that the lookup of a server named by
// that serial reads, also for serials that the keys encode further.
TEST_F(EventHooks, AHookNamedByTheServerSerialIsTheOneItsServerLooksUp)
{
    startCore();
    connection(1, "TestHub");
    // "0403.6001" and "0403.6001.3.TestHub" look like the id parts of other keys, and the last
    // serial ends in a space. Comparing through eventHookServer checks that storing and looking up
    // agree, whatever the encoded form is.
    for (const char* serial : {"SER-1", "0403.6001", "0403.6001.3.TestHub", "SER-1 "}) {
        device(1, 3, 1, false, 0x0403, 0x6001, "FT232R", serial);
        customEvent(3, 1, "onClientBeforeBind.$SERVER_SERIAL$=" + mark(serial));
        EXPECT_EQ(setting(ConfigKeys::eventHookServer("onClientBeforeBind", serial)), mark(serial)) << serial;
    }
}

TEST_F(EventHooks, AHostileServerNameChangesNoOtherKeyAndRunsNothingUnintended)
{
    // Read as paths, these names would reach the before-unbind hook of another server and the
    // general settings.
    const wxString toHook = "\"q\";x/../onClientBeforeUnbind.TestHub";
    const wxString toGeneral = ";\"'/../../General/Marker";
    startCore(events({{"onClientBeforeUnbind.TestHub", mark("WRONG")}}) + "[General]\nMarker=1\n");
    // Stored through the same key function that the core uses, so the second server's auto-use is
    // on before it connects.
    app_->configWriteString(ConfigKeys::autoShareServer(toGeneral), "1");
    connection(1, toHook);
    connection(2, toGeneral);
    device(1, 3, 1);
    // This report alone posts the use of device 3 on connection 2, because that server's switch is
    // on. That is why it stands first in the expected list, ahead of the request for connection 1.
    device(2, 3, 1);

    request(EVT_USE_DEVICE_REQUEST, 3, 1);
    // The after-bind lookup now uses the first server's name. Read as a path,
    // "/Events/onClientAfterBind.\"q\";x/../onClientBeforeUnbind.TestHub" would end at the entry
    // marked WRONG.
    bindAck(3, 1, 0);
    device(2, 3, 3);
    // Stopping a device by request also turns off the switch that covered it, which changes the
    // stored "1" to "0".
    request(EVT_STOP_USING_DEVICE_REQUEST, 3, 2);
    // The second server's own switch covers its device, under its own key only.
    EXPECT_EQ(takePosted(), (std::vector<Posted>{{EVT_USE_DEVICE, 3, 2, {}, {}},
                                                 {EVT_USE_DEVICE, 3, 1, {}, {}},
                                                 {EVT_STOP_USING_DEVICE, 3, 2, {}, {}}}));
    EXPECT_EQ(hooks(), "") << "no hook of another key ran";
    EXPECT_EQ(setting("/General/Marker"), "1");
    EXPECT_EQ(setting("/AutoShare/;\"'%2F..%2F..%2FGeneral%2FMarker"), "0") << "the server's own switch went off";

    // The file keeps the names apart when it is read again.
    app_->configStore().flush();
    // A second store reads the file from scratch, so the flush has to come first. It shows that
    // quotes, ";" and "%2F" in key names survive being written and parsed.
    ConfigStore reread;
    ConfigStore::Choice choice;
    choice.source = ConfigStore::Source::CommandLine;
    choice.path = dir_ + "/qocl.ini";
    reread.open(choice);
    wxString value;
    EXPECT_TRUE(reread.readString("/General/Marker", value) && value == "1");
    EXPECT_TRUE(reread.readString(ConfigKeys::autoShareServer(toGeneral), value) && value == "0")
        << qotest::readFile(dir_ + "/qocl.ini");
    EXPECT_TRUE(reread.readString("/Events/onClientBeforeUnbind.TestHub", value) && value == mark("WRONG"));
}

// The user's auto-use switch for port 7 of GoodHub must not become the hub-wide switch of a
// server that calls itself "GoodHub.7": that server's keyboard would be used at once, unasked.
TEST_F(EventHooks, AServerNamedLikeAnotherServersSwitchIsNotCoveredByIt)
{
    // For the server GoodHub this entry means address 7. Without encoding, the hub-wide key of a
    // server named "GoodHub.7" would be the same text.
    startCore("[AutoShare]\nGoodHub.7=1\n");
    connection(1, "GoodHub");
    connection(2, "GoodHub.7", 3, "SER2");
    // Address 9 would be used if the entry counted as hub-wide, and address 7 if only the number
    // were compared.
    device(2, 9, 1);
    device(2, 7, 1);
    EXPECT_TRUE(takePosted().empty()) << "no device of the second server is covered";
    // Shows that the switch does work for its owner; otherwise the empty result above could simply
    // mean that auto-use was off.
    device(1, 7, 1);
    EXPECT_EQ(takePosted(), (std::vector<Posted>{{EVT_USE_DEVICE, 7, 1, {}, {}}})) << "the switch's own port is";
}

TEST(KeyText, KeepsOrdinaryNamesAndEncodesWhatWouldLeaveTheEntry)
{
    // Only "/", "%" and control characters are encoded, as "%" and two upper-case hex digits: a
    // line feed becomes "%0A", which keeps the entry on one line of the file.
    const std::pair<const char*, const char*> cases[] = {
        {"TestHub", "TestHub"},
        {"Hub One|eth1", "Hub One|eth1"},
        {"a.b-c_d \"e\";f'", "a.b-c_d \"e\";f'"},
        {"..", ".."},
        {"x/../y", "x%2F..%2Fy"},
        {"50%", "50%25"},
        {"a\nb\tc", "a%0Ab%09c"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ConfigKeys::keyText(in), out) << in;
    // Encoding "%" itself keeps names apart: "a/b" becomes "a%2Fb", and "a%2Fb" becomes "a%252Fb".
    EXPECT_NE(ConfigKeys::keyText("a/b"), ConfigKeys::keyText("a%2Fb")) << "two names never share a key";
    EXPECT_EQ(ConfigKeys::eventHookServer("onClientAfterBind", "a/b"), "/Events/onClientAfterBind.a%2Fb");
    // Only the server's name is encoded; the dots and numbers after it are added as they are.
    EXPECT_EQ(ConfigKeys::autoShareDevicePort("a/b", 1, 2, 3), "/AutoShare/a%2Fb.1.2.3");
}

}  // namespace
