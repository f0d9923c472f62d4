// The service front end's start, settings and forwarded requests against a scripted pipe
// that records every request.

#include "GuiTestSupport.h"

#include "control/ServiceGUIApplication.h"
#include "core/AddressConnIdStringPayload.h"
#include "core/AppExitRequestPayload.h"
#include "core/CoreComponents.h"
#include "core/ListReverseClientsAckPayload.h"
#include "core/MessageBoxEvent.h"
#include "core/QualifiedAddressPayload.h"
#include "core/StringPayload.h"
#include "platform/win32/WinError.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace {

// Answers requests from a table; a request without an answer fails as a pipe would.
class ScriptedPipe {
public:
    // The key is the whole command with its arguments, including the default value of a read, so a
    // command that differs in one character goes unanswered.
    std::map<wxString, wxString> answers;
    bool everythingFails = false;

    // The returned function keeps a pointer to this object, so the pipe must stay in place and
    // outlive the application it is given to.
    ServiceGUIApplication::PipeCall call()
    {
        return [this](const wxString& command, wxString& reply, wxString& error) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Requests for the client state are answered but not recorded, so the exact lists the
            // tests expect need not allow for them. Failing requests are recorded like the others.
            if (command != "GET CLIENT STATE") requests_.push_back(command);
            auto found = answers.find(command);
            // everythingFails wins over the table, so a test can cut the pipe without emptying its
            // answers.
            if (everythingFails || found == answers.end()) {
                error = "ERROR: IPC client pipe gone";
                return false;
            }
            reply = found->second;
            return true;
        };
    }
    std::vector<wxString> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy made under the lock, so a test can compare or sort it while other threads still
        // send requests.
        return requests_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<wxString> requests_;
};

// A front end object beside the test program's own application object, which stays the
// bus: the framework makes the newest application object the instance, so it is put back.
struct FrontEnd {
    // The pipe is held by reference through its call, so it has to be declared before the front
    // end.
    explicit FrontEnd(ScriptedPipe& pipe)
    {
        wxAppConsole* bus = wxAppConsole::GetInstance();
        app = new ServiceGUIApplication(pipe.call());
        wxAppConsole::SetInstance(bus);
    }
    ~FrontEnd()
    {
        // The framework's application destructor clears the instance even when another object
        // holds that place. Without saving it and putting it back, the bus would be gone for the
        // next front end.
        wxAppConsole* bus = wxAppConsole::GetInstance();
        delete app;
        wxAppConsole::SetInstance(bus);
    }
    ServiceGUIApplication* app;
};

// Keeps the payloads that the bus carries for one event id.
template <class P>
struct PayloadRecorder {
    // The binding holds this object's address, so a recorder must stay where it was made.
    explicit PayloadRecorder(int id) { bindings.bind(id, &PayloadRecorder::on, this); }
    void on(wxThreadEvent& event)
    {
        P payload;
        // An event whose payload cannot be taken as a P is skipped and leaves no empty entry.
        if (ThreadEventBus::takePayload(event, payload)) payloads.push_back(payload);
    }
    std::vector<P> payloads;
    // Declared last and therefore destroyed first, while the payloads it fills still exist.
    ThreadEventBindings bindings;
};

class ServiceFrontEndStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        // What a successful start asks for. The last part of each read is the default the front
        // end sends along, so a changed default would miss its entry here and fail the test.
        pipe.answers = {{"IS SERVICE", "TRUE"},
                        {"VERSION", "5.4.9"},
                        {"CONFIG_READ_STRING,/General/Language,EN-US", "EN-US"},
                        {"CONFIG_READ_BOOL,/General/QualifyByName,1", "TRUE"},
                        {"CONFIG_READ_BOOL,/General/QualifyByInterface,0", "FALSE"},
                        {"GET CLIENT STATE", "<clientState/>\n"}};
    }
    ScriptedPipe pipe;
};

TEST_F(ServiceFrontEndStart, OnlyAServiceOfVersion397OrLaterIsAttached)
{
    struct Row {
        const char* version;
        bool accepted;
        const char* box;  // "" when none
    };
    // The parts compare as numbers, from the left: 3.9.12 and 3.10.0 pass although they sort
    // before 3.9.7 as text, and 2.99.99 fails on its first part. A lone "4" is enough. A reply
    // that is no version is refused, and the box quotes it in brackets.
    const Row rows[] = {
        {"3.9.7", true, ""},
        {"3.9.12", true, ""},
        {"3.10.0", true, ""},
        {"4.0.0", true, ""},
        {"3.9.6", false,
         "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI. The service is "
         "running 3.9.6"},
        {"3.8.9", false,
         "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI. The service is "
         "running 3.8.9"},
        {"2.99.99", false,
         "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI. The service is "
         "running 2.99.99"},
        {"4", true, ""},
        {"ERROR: Unknown IPC request \"VERSION\"", false,
         "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI (ERROR: Unknown "
         "IPC request \"VERSION\")"},
    };
    for (const Row& row : rows) {
        pipe.answers["VERSION"] = row.version;
        pipe.clear();
        guitest::DialogAnswerer boxes;
        // A new object for each row, so forwarders or settings of one start cannot carry over to
        // the next.
        FrontEnd frontEnd(pipe);
        EXPECT_EQ(frontEnd.app->OnInit(), row.accepted) << row.version;
        if (row.accepted) {
            EXPECT_TRUE(boxes.shown.empty()) << row.version;
            // The order counts: the settings are read only once the service and its version are
            // accepted.
            EXPECT_EQ(pipe.requests(), (std::vector<wxString>{"IS SERVICE", "VERSION",
                                                              "CONFIG_READ_STRING,/General/Language,EN-US",
                                                              "CONFIG_READ_BOOL,/General/QualifyByName,1",
                                                              "CONFIG_READ_BOOL,/General/QualifyByInterface,0"}));
            EXPECT_TRUE(frontEnd.app->qualifyByName);
            EXPECT_FALSE(frontEnd.app->qualifyByInterface);
            EXPECT_EQ(frontEnd.app->forwarderCount(), 27u);
            wxThreadEvent exit;
            // An accepted start leaves its forwarders bound to the bus, and the shutdown has to
            // release all 27. A refused start must not have bound them in the first place.
            frontEnd.app->shutdown(exit);
            EXPECT_EQ(frontEnd.app->forwarderCount(), 0u);
        } else {
            ASSERT_EQ(boxes.shown.size(), 1u) << row.version;
            EXPECT_EQ(boxes.shown[0].message, row.box);
            EXPECT_EQ(boxes.shown[0].caption, "Velantra");
            EXPECT_TRUE(boxes.shown[0].style & wxICON_ERROR) << row.version;
            EXPECT_EQ(frontEnd.app->forwarderCount(), 0u);
        }
    }
}

TEST_F(ServiceFrontEndStart, WithoutAServiceItExplainsOrHandsOverAndEnds)
{
    {
        // Even the first question fails, which is taken as no service running.
        pipe.everythingFails = true;
        guitest::DialogAnswerer boxes;
        FrontEnd frontEnd(pipe);
        EXPECT_FALSE(frontEnd.app->OnInit());
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].message,
                  "The Velantra service is not currently running.\n\nPlease install/start the service first");
        EXPECT_TRUE(boxes.shown[0].style & wxICON_WARNING);
    }
    {
        pipe.everythingFails = false;
        // Something answers but is not a service. It is asked to show itself; the table has no
        // answer for SHOW, and that failure must not bring up a box either.
        pipe.answers["IS SERVICE"] = "FALSE";
        pipe.clear();
        guitest::DialogAnswerer boxes;
        FrontEnd frontEnd(pipe);
        EXPECT_FALSE(frontEnd.app->OnInit());
        EXPECT_TRUE(boxes.shown.empty()) << "a local instance is brought to the front instead";
        EXPECT_EQ(pipe.requests(), (std::vector<wxString>{"IS SERVICE", "SHOW"}));
    }
}

TEST_F(ServiceFrontEndStart, SettingsTravelAsPipeCommands)
{
    // OnInit is not called here: the settings calls need only the pipe, and no start requests mix
    // with theirs.
    FrontEnd frontEnd(pipe);
    ServiceGUIApplication& app = *frontEnd.app;
    struct BoolRow {
        const char* reply;
        bool value;
    };
    // Only "TRUE" and "1" count as true. The lower-case "true" gives false, although the default
    // sent along is true.
    for (const BoolRow& row : {BoolRow{"FALSE", false}, BoolRow{"0", false}, BoolRow{"true", false},
                               BoolRow{"TRUE", true}, BoolRow{"1", true}}) {
        pipe.answers["CONFIG_READ_BOOL,/General/X,1"] = row.reply;
        EXPECT_EQ(app.configReadBool("/General/X", true), row.value) << row.reply;
    }
    // The value comes last in the command, so its commas need no escaping.
    pipe.answers["CONFIG_WRITE_STRING,/General/Foo,a,b,c"] = "OK";
    EXPECT_TRUE(app.configWriteString("/General/Foo", "a,b,c"));
    pipe.answers["CONFIG_WRITE_BOOL,/Events/Hook,1"] = "ERROR: Access denied";
    EXPECT_FALSE(app.configWriteBool("/Events/Hook", true)) << "a refused write is no success";
    EXPECT_FALSE(app.configWriteInt("/General/Missing", 5, true)) << "the pipe failed";
    // The number does not fit into 32 bits, so a reading cut to an int on the way would show.
    pipe.answers["CONFIG_READ_LONG,/General/L,-3"] = "1234567890123";
    long value = 0;
    EXPECT_TRUE(app.configReadLong("/General/L", value, -3));
    EXPECT_EQ(value, 1234567890123L);
    // The leading digits are used and the rest is ignored: "12abc" gives 12, not the default 7.
    pipe.answers["CONFIG_READ_INT,/General/I,7"] = "12abc";
    EXPECT_EQ(app.configReadInt("/General/I", 7), 12);
    // The caller's default "x,y" does not stand in when the pipe fails; the table has no entry for
    // this read.
    EXPECT_EQ(app.configReadString("/General/Nothing", "x,y"), "") << "a failed read is empty";
    EXPECT_EQ(app.getConnectionIPAsString(3), "");
    EXPECT_EQ(pipe.requests().back(), "GET_CONNECTION_IP_AS_STRING,3");
}

TEST_F(ServiceFrontEndStart, TheUsersRequestsAreForwardedToTheService)
{
    FrontEnd frontEnd(pipe);
    // Binding directly, without OnInit, keeps the requests of a start out of the list compared
    // below.
    frontEnd.app->bindForwarders();
    pipe.answers["LIST REVERSE,S1"] = "10.0.0.5:17600\n";
    PayloadRecorder<ListReverseClientsAckPayload> recorder(EVT_REVERSE_CLIENTS_LIST);
    const std::vector<ListReverseClientsAckPayload>& lists = recorder.payloads;

    // The comma in the password would split a plain command; inside the attribute of the XML form
    // it passes unchanged.
    ThreadEventBus::postPayload(EVT_PRESAVED_PASSWORD, AddressConnIdStringPayload(5, 2, "se,cret"));
    ThreadEventBus::post(EVT_TOGGLE_AUTOFIND);
    ThreadEventBus::post(EVT_TOGGLE_SSL_REVERSE_LOOKUP);
    StringPayload serial;
    serial.string = "S1";
    ThreadEventBus::postPayload(EVT_LIST_REVERSE_CLIENTS, serial);
    drainEventLoop();
    frontEnd.app->unbindForwarders();
    // Posted once the forwarders are gone, so it must not reach the pipe: the list below holds one
    // AUTOFIND, not two.
    ThreadEventBus::post(EVT_TOGGLE_AUTOFIND);
    drainEventLoop();

    EXPECT_EQ(pipe.requests(),
              (std::vector<wxString>{
                  "EVT,<AddressConnIdStringPayload eventId=\"82\" address=\"5\" connectionId=\"2\" string=\"se,cret\"/>\n",
                  "AUTOFIND", "SSLREVERSE", "LIST REVERSE,S1"}));
    // The service's reply comes back as an event on the bus, with the serial of the request added
    // so a receiver can tell whose list it is.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].serverSerial, "S1");
    EXPECT_EQ(lists[0].clientList, "10.0.0.5:17600\n");
}

TEST_F(ServiceFrontEndStart, AUseRefusedForAPasswordShowsWhyInABox)
{
    FrontEnd frontEnd(pipe);
    frontEnd.app->bindForwarders();
    // The number in a USE command joins both ids: connection times 4294967296 plus address.
    // Connection 1 with address 5 gives 4294967301; connection 2 with address 6 gives 8589934598.
    const wxString why = "The device at address 5 on connection 1 needs a password. Give it with USE,4294967301,"
                         "<password> over the pipe (qocl32 -t \"USE,4294967301,<password>\").";
    pipe.answers["USE,4294967301"] = "FAILED: " + why;
    pipe.answers["USE,8589934598"] = "OK";
    // A bare FAILED carries no reason, so it must not lead to a box.
    pipe.answers["USE,8589934599"] = "FAILED";
    PayloadRecorder<MessageBoxEvent> recorder(EVT_MESSAGE_BOX);
    const std::vector<MessageBoxEvent>& boxes = recorder.payloads;

    for (uint32_t address : {5u, 6u, 7u}) {
        QualifiedAddressPayload use;
        use.address = address;
        use.connectionId = uint16_t(address == 5 ? 1 : 2);
        ThreadEventBus::postPayload(EVT_USE_DEVICE_REQUEST, use);
    }
    // The uses do not finish within the posting, so the loop runs until all three requests are
    // recorded and the one expected box has arrived.
    EXPECT_TRUE(runEventLoopUntil([&] { return pipe.requests().size() == 3 && !boxes.empty(); },
                                  std::chrono::seconds(30)));
    frontEnd.app->unbindForwarders();  // waits for the requests under way
    // Delivers what the last requests may still have posted, so that a box too many would be
    // counted.
    drainEventLoop();

    std::vector<wxString> requests = pipe.requests();
    // The requests may reach the pipe in any order; sorting makes the comparison independent of
    // it.
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<wxString>{"USE,4294967301", "USE,8589934598", "USE,8589934599"}));
    ASSERT_EQ(boxes.size(), 1u) << "only the refusal for a password is shown";
    EXPECT_EQ(boxes[0].message, why);
    EXPECT_EQ(boxes[0].style, wxOK | wxICON_WARNING);
}

// After saved settings the front end restarts the service through "-w" run elevated, and
// tells the user when the service was not restarted: the run failed (a refused stop), did
// not start, or did not end as it should.
TEST_F(ServiceFrontEndStart, ARestartOfTheServiceThatDidNotHappenIsToldToTheUser)
{
    struct Row {
        const char* what;
        platform::LaunchResult result;
        bool told;
    };
    // A run that started and ended with the given code; the refused one below has only an error
    // and never counts as exited.
    auto ended = [](uint32_t exitCode) {
        platform::LaunchResult r;
        r.pid = 42;
        r.exited = true;
        r.exitCode = exitCode;
        return r;
    };
    platform::LaunchResult refused;
    refused.error = platform::kErrorCancelled;
    const Row rows[] = {
        {"restarted", ended(0), false},
        {"the service could not be stopped or started", ended(1), true},
        {"the elevated start was refused", refused, true},
        {"killed", ended(0xC000013Au), true},
    };
    for (const Row& row : rows) {
        guitest::DialogAnswerer boxes;
        FrontEnd frontEnd(pipe);
        ASSERT_TRUE(frontEnd.app->OnInit()) << row.what;
        std::vector<platform::LaunchRequest> launched;
        // Stands in for the real launch, so no process starts; it keeps the request and returns
        // the row's result.
        frontEnd.app->launch = [&](const platform::LaunchRequest& request) {
            launched.push_back(request);
            return row.result;
        };
        // The shutdown does the restart, and this flag asks for it.
        frontEnd.app->restartRequest = true;
        wxThreadEvent exit;
        frontEnd.app->shutdown(exit);

        ASSERT_EQ(launched.size(), 1u) << row.what;
        EXPECT_EQ(launched[0].args, (std::vector<std::string>{"-w"})) << row.what;
        EXPECT_TRUE(launched[0].elevated) << row.what;
        // Without waiting there would be no exit code to judge the restart by.
        EXPECT_TRUE(launched[0].wait) << row.what;
        if (!row.told) {
            EXPECT_TRUE(boxes.shown.empty()) << row.what;
            continue;
        }
        ASSERT_EQ(boxes.shown.size(), 1u) << row.what;
        EXPECT_EQ(boxes.shown[0].message,
                  "The settings were saved, but the service was not restarted, so they take effect only when it "
                  "next starts. Restarting the service needs an administrator.");
        EXPECT_EQ(boxes.shown[0].caption, "Velantra");
        EXPECT_TRUE(boxes.shown[0].style & wxICON_WARNING) << row.what;
    }
}

// The box of a failed poll is shown, and the exit requested, inside whatever dialog runs at
// that moment: the exit waits for the dialog, ends it and then goes on, once.
TEST_F(ServiceFrontEndStart, AnExitWhileADialogRunsEndsTheDialogFirst)
{
    // The front end with its main window, as the program has it.
    auto createController = coreComponents().createController;
    // Replaces the factory while OnInit runs, so that this front end gets a real main window; the
    // former one is put back right afterwards for the tests that follow.
    coreComponents().createController = [](const wxString& logPath, Application* app, bool admin, bool) -> Controller* {
        return new GUIController(logPath, app, admin);
    };
    FrontEnd frontEnd(pipe);
    ASSERT_TRUE(frontEnd.app->OnInit());
    coreComponents().createController = createController;
    int exits = 0;
    {
        guitest::OnFirstModalRun hook([&] {
            AppExitRequestPayload exit;
            // A confirmation would be a second dialog on top of the one under test.
            exit.askConfirmation = false;
            ThreadEventBus::postPayload(EVT_APP_EXIT_REQUEST, exit);
            ++exits;
        });
        ThreadEventBus::post(EVT_SHOW_ABOUT);
        drainEventLoop();
        // The About box must be the only dialog; the exit may not bring up another.
        EXPECT_EQ(hook.dialogs, 1);
        EXPECT_EQ(exits, 1);
        EXPECT_FALSE(hook.fellBack) << "the exit left the About box open";
    }
    // The exit held back by the dialog goes on in this second pass. Forwarders down to 0 are the
    // sign that the shutdown has run.
    drainEventLoop();
    EXPECT_EQ(frontEnd.app->forwarderCount(), 0u) << "the exit did not go on after the box";
}

}  // namespace
