// A whole administration against testhub's administered server, in process: the server's
// bundle opens the dialog, the dialog's buttons send requests that the server reads, the
// server's replies change the dialog, and a password change holds for the next run. The
// connection's part (requests out, replies in) is played by a bridge over the thread events.

#include "AdminTestSupport.h"

#include "core/EncryptedRequest.h"
#include "core/RemoteExecResponse.h"
#include "core/StartServerAdminPayload.h"

#include "ServerAdministration.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>

#include <fstream>
#include <sstream>

namespace {

using admintest::DialogDriver;
using testhub::ServerAdministration;

// The administered server's connection: requests of connection 5 go to the server, its
// replies come back as the protocol handler posts them.
class ServerBridge {
public:
    ServerBridge()
    {
        bindings_.bind(EVT_REMOTE_EXEC, &ServerBridge::onRemoteExec, this);
        bindings_.bind(EVT_SET_ADMIN_PASSWORD, &ServerBridge::onSetAdminPassword, this);
    }

    StartServerAdminPayload bundle() const
    {
        const std::vector<uint8_t> bytes = server.encryptedBundle();
        StartServerAdminPayload payload;
        payload.assign(bytes.data(), uint32_t(bytes.size()));
        payload.connectionId = 5;
        payload.serverName = "hub1";
        return payload;
    }

    ServerAdministration server;
    std::vector<ServerAdministration::Request> received;
    int passwordChanges = 0;

private:
    static std::vector<uint8_t> bytesOf(wxThreadEvent& event, uint16_t& connectionId)
    {
        EncryptedRequest request;
        if (!ThreadEventBus::takePayload(event, request)) return {};
        connectionId = request.connectionId;
        return std::vector<uint8_t>(request.data, request.data + request.length);
    }
    void onRemoteExec(wxThreadEvent& event)
    {
        uint16_t connectionId = 0;
        const std::vector<uint8_t> bytes = bytesOf(event, connectionId);
        if (connectionId != 5) return;
        const auto request = server.request(bytes);
        if (!request) return;
        received.push_back(*request);
        if (const auto reply = server.reply(*request)) {
            RemoteExecResponse response;
            response.assign(reply->data(), uint32_t(reply->size()));
            response.connectionId = connectionId;
            ThreadEventBus::postPayload(EVT_REMOTE_EXEC_RESPONSE, response);
        }
    }
    void onSetAdminPassword(wxThreadEvent& event)
    {
        uint16_t connectionId = 0;
        const std::vector<uint8_t> bytes = bytesOf(event, connectionId);
        if (connectionId == 5 && server.changePassword(bytes)) ++passwordChanges;
    }

    ThreadEventBindings bindings_;
};

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void click(wxWindow* dialog, const char* name)
{
    wxWindow* button = dialog->FindWindow(XRCID(name));
    ASSERT_NE(button, nullptr) << name;
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// The resource handlers and the in-memory files that a run needs, once.
void prepareToolkit()
{
    static const bool ready = [] {
        wxXmlResource::Get()->InitAllHandlers();
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
        return true;
    }();
    (void)ready;
}

// Runs the administration with password typed; while the dialog shows, steps are taken in
// turn, each once its condition holds (checked every 20 ms); the run closes the dialog when
// the steps are done or after the deadline. Returns the number of steps taken, or -1 when no
// dialog showed.
struct Step {
    std::function<bool(wxDialog*)> ready;
    std::function<void(wxDialog*)> act;
};

// box answers the script's own boxes and prompts, when it asks any.
int runAdministration(ServerBridge& bridge, const wxString& typed, std::vector<Step> steps, wxString* title = nullptr,
                      const std::function<int(wxDialog*)>& box = nullptr)
{
    int taken = -1;
    wxTimer timer;
    DialogDriver driver([&](wxDialog* dialog) {
        if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(dialog)) {
            prompt->SetValue(typed);
            return int(wxID_OK);
        }
        if (box && dialog->GetName() != "mainDialog") return box(dialog);
        if (title != nullptr) *title = dialog->GetTitle();
        taken = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        timer.Bind(wxEVT_TIMER, [&, dialog, until](wxTimerEvent&) {
            if (size_t(taken) < steps.size() && steps[taken].ready(dialog)) steps[taken++].act(dialog);
            if (size_t(taken) == steps.size() || std::chrono::steady_clock::now() > until) {
                timer.Stop();
                click(dialog, "closeButton");
            }
        });
        timer.Start(20);
        return int(wxID_NONE);
    });
    ServerAdminController run(nullptr, bridge.bundle());
    timer.Stop();
    return taken;
}

TEST(AdminServerRunTest, TheServersBundleRunsAndItsRepliesAndPasswordChangeReachBothSides)
{
    prepareToolkit();
    ServerBridge bridge;
    bridge.server.bundle = fileText(admintest::sourcePath("tests/admin/fixtures/AdminBundle.xrc"));
    bridge.server.password = "first pass";
    bridge.server.replies.push_back({"getconfig", "onConfig", "from the server", ""});
    bridge.server.replies.push_back({"button", "onApplied", "saved", "at once"});

    auto combo = [](wxDialog* d) { return XRCCTRL(*d, "nameCombo", wxComboBox)->GetValue(); };
    auto applyLabel = [](wxDialog* d) { return XRCCTRL(*d, "applyButton", wxButton)->GetLabel(); };
    wxString title;
    const int taken = runAdministration(
        bridge, "first pass",
        {
            {[&](wxDialog* d) { return combo(d) == "from the server"; }, [](wxDialog* d) { click(d, "applyButton"); }},
            {[&](wxDialog* d) { return applyLabel(d) == "saved at once"; },
             [](wxDialog* d) {
                 XRCCTRL(*d, "newPasswordText", wxTextCtrl)->SetValue("second pass");
                 click(d, "passwordButton");
             }},
            {[&](wxDialog*) { return bridge.passwordChanges == 1; }, [](wxDialog*) {}},
        },
        &title);
    EXPECT_EQ(taken, 3);
    EXPECT_EQ(title, "Skyhold Configuration for hub1");
    ASSERT_GE(bridge.received.size(), 2u);
    EXPECT_EQ(bridge.received[0].text1, "getconfig");
    EXPECT_EQ(bridge.received[0].text2, "onConfig");
    EXPECT_EQ(bridge.received[1].text1, "button");
    EXPECT_EQ(bridge.received[1].text2, "applyButton");
    EXPECT_EQ(bridge.received[1].text3, "192.168.1.5");
    EXPECT_EQ(bridge.server.password, "second pass");

    // The next run: the old password no longer opens the bundle, the new one does.
    admintest::MessageBoxRecorder boxes;
    EXPECT_EQ(runAdministration(bridge, "first pass", {}), -1);
    drainEventLoop();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].message, "That password is not correct");
    EXPECT_EQ(runAdministration(bridge, "second pass", {}), 0);
}

// The script's top-level code asks the user something before its dialog shows; the server's
// answer to the request it sent first comes while the user reads the question. The answer is
// kept for the dialog, which shows it once it runs, as it shows the answers that come later.
TEST(AdminServerRunTest, AReplyThatComesWhileTheScriptsFirstQuestionWaitsReachesTheDialog)
{
    prepareToolkit();
    ServerBridge bridge;
    bridge.server.bundle = R"(<?xml version="1.0" encoding="UTF-8"?>
<resource xmlns="http://www.wxwidgets.org/wxxrc" version="2.5.3.0">
  <object class="wxDialog" name="mainDialog"><object class="wxBoxSizer">
    <object class="sizeritem"><object class="wxComboBox" name="nameCombo"/></object>
    <object class="sizeritem"><object class="wxButton" name="closeButton"><label>Close</label></object></object>
  </object></object>
  <object class="wxPanel" name="script"><![CDATA[
def onConfig(name) { SetValue(ComboBox("nameCombo"), wxString(name)) }
def buttonClicked(name) { Close(GetControl("mainDialog"), false) }
RemoteExec("getconfig", "onConfig")
if (YesNoMsgBox("Show the server's settings?")) { Log("the user said yes") }
]]></object>
</resource>
)";
    bridge.server.password = "first pass";
    bridge.server.replies.push_back({"getconfig", "onConfig", "from the server", ""});
    int asked = 0;
    auto combo = [](wxDialog* d) { return XRCCTRL(*d, "nameCombo", wxComboBox)->GetValue(); };
    const int taken = runAdministration(
        bridge, "first pass", {{[&](wxDialog* d) { return combo(d) == "from the server"; }, [](wxDialog*) {}}}, nullptr,
        [&](wxDialog*) {
            ++asked;
            // The user reads the question while the event loop runs: the request goes out and
            // the server's answer comes back.
            runEventLoopUntil([&] { return !bridge.received.empty(); }, std::chrono::seconds(30));
            drainEventLoop();
            return int(wxID_YES);
        });
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(bridge.received.size(), 1u);
    EXPECT_EQ(taken, 1) << "the answer that came during the question never reached the dialog";
}

}  // namespace
