// The road into server administration: the bundle's arrival starts the administration run
// over the main window, and the run begins by asking for the administrator password. An exit
// while the run, or a key password prompt, holds the main window waits for it to end.

#include "GuiTestSupport.h"
#include "ListDialogTestSupport.h"

#include "core/StartServerAdminPayload.h"

#include <wx/log.h>
#include <wx/textdlg.h>
#include <wx/timer.h>

#include <functional>
#include <utility>

namespace {

using guitest::ControllerTest;

using ServerAdminRoadTest = ControllerTest;

// Cancels every password prompt and records its title; with a bundle given, the first prompt
// first lets that bundle arrive, as a server sending one unasked during the run would.
class CancelPrompts : public wxModalDialogHook {
public:
    explicit CancelPrompts(const StartServerAdminPayload* during = nullptr) : during_(during) { Register(); }
    ~CancelPrompts() override { Unregister(); }
    std::vector<wxString> prompts;

protected:
    int Enter(wxDialog* dialog) override
    {
        if (dynamic_cast<wxPasswordEntryDialog*>(dialog) == nullptr) return wxID_NONE;
        prompts.push_back(dialog->GetTitle());
        if (const StartServerAdminPayload* bundle = std::exchange(during_, nullptr)) {
            ThreadEventBus::postPayload(EVT_SERVER_ADMIN_SCRIPT, *bundle);
            drainEventLoop();
        }
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}

private:
    const StartServerAdminPayload* during_;
};

// The lines of a level (errors unless told) logged while it lives.
class ErrorLines : public wxLog {
public:
    explicit ErrorLines(wxLogLevel level = wxLOG_Error) : level_(level), previous_(wxLog::SetActiveTarget(this)) {}
    ~ErrorLines() override { wxLog::SetActiveTarget(previous_); }
    std::vector<wxString> lines;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&) override
    {
        if (level == level_) lines.push_back(message);
    }

private:
    wxLogLevel level_;
    wxLog* previous_;
};

StartServerAdminPayload bundleOf(uint16_t connectionId)
{
    StartServerAdminPayload bundle;
    bundle.assign("encrypted", 9);
    bundle.connectionId = connectionId;
    bundle.serverName = "hub1";
    return bundle;
}

TEST_F(ServerAdminRoadTest, TheBundlesArrivalAsksForTheAdministratorPassword)
{
    CancelPrompts cancel;
    post(EVT_SERVER_ADMIN_SCRIPT, bundleOf(7));
    EXPECT_EQ(cancel.prompts, std::vector<wxString>{"Enter Password"});

    // The run has ended: the next bundle starts the next one.
    post(EVT_SERVER_ADMIN_SCRIPT, bundleOf(7));
    EXPECT_EQ(cancel.prompts.size(), 2u);
}

TEST_F(ServerAdminRoadTest, ABundleArrivingDuringARunIsDroppedWithALogLine)
{
    const StartServerAdminPayload second = bundleOf(8);
    CancelPrompts cancel(&second);
    ErrorLines log;
    post(EVT_SERVER_ADMIN_SCRIPT, bundleOf(7));
    EXPECT_EQ(cancel.prompts, std::vector<wxString>{"Enter Password"}) << "no second prompt inside the first run";
    EXPECT_EQ(log.lines, std::vector<wxString>{
                             "An administration bundle from connection 8 arrived during another administration; it is dropped"});
}

// The exit of the client (the pipe's EXIT, the tray's Exit) while an administration runs:
// the main window, whose child the run's prompt is, must outlive the run. The controller
// holds the exit, ends the run, and once the run is over lets the exit go on.
TEST_F(ServerAdminRoadTest, AnExitDuringTheRunWaitsForTheRunToEndAndEndsIt)
{
    guitest::EventRecorder finishes({EVT_SHUTDOWN_FINISH});
    EXPECT_FALSE(controller->holdShutdown()) << "nothing to wait for";

    ErrorLines messages(wxLOG_Message);
    {
        guitest::ExitInModalRun hook(*controller);
        post(EVT_SERVER_ADMIN_SCRIPT, bundleOf(7));
        EXPECT_TRUE(hook.held);
        EXPECT_TRUE(hook.heldAgain);
        EXPECT_FALSE(hook.fellBack) << "the exit left the password prompt open";
    }
    drainEventLoop();
    EXPECT_EQ(finishes.count(EVT_SHUTDOWN_FINISH), 1u) << "the exit goes on once, after the run";
    EXPECT_EQ(messages.lines, std::vector<wxString>{"The administration of hub1 ends: the client is exiting"});
    EXPECT_FALSE(controller->holdShutdown());
}

}  // namespace

namespace {

// A key password prompt of a TLS set-up runs its own loop on the main thread's stack, as a
// child of the main window; an exit that comes meanwhile (over the pipe) destroyed the window,
// and the prompt with it, under the running prompt. The controller holds the exit, ends the
// prompt, and lets the exit go on once it has returned; no prompt shows after that.
TEST_F(ServerAdminRoadTest, AnExitDuringAKeyPasswordPromptEndsThePromptAndThenGoesOn)
{
    guitest::EventRecorder finishes({EVT_SHUTDOWN_FINISH});
    wxString typed;
    bool answered = true;
    {
        guitest::ExitInModalRun hook(*controller);
        answered = controller->askPassword("Velantra", "Password for the client key", typed);
        EXPECT_TRUE(hook.held);
        EXPECT_TRUE(hook.heldAgain);
        EXPECT_FALSE(hook.fellBack) << "the exit left the key password prompt open";
    }
    EXPECT_FALSE(answered);
    drainEventLoop();
    EXPECT_EQ(finishes.count(EVT_SHUTDOWN_FINISH), 1u) << "the exit goes on once, after the prompt";
    CancelPrompts later;
    EXPECT_FALSE(controller->askPassword("Velantra", "Password for the client key", typed));
    EXPECT_TRUE(later.prompts.empty()) << "a prompt showed during the exit";
}

// The exit's first step ends a key password prompt at once (its TLS set-up, and the close of
// its connection, waits for it), and no prompt shows after it.
TEST_F(ServerAdminRoadTest, AKeyPasswordPromptEndsWhenTheExitBegins)
{
    wxString typed;
    bool answered = true;
    {
        guitest::OnFirstModalRun exit([this] { controller->exitBegins(); });
        answered = controller->askPassword("Velantra", "Password for the client key", typed);
        EXPECT_FALSE(exit.fellBack) << "the prompt stayed open";
    }
    EXPECT_FALSE(answered);
    CancelPrompts later;
    EXPECT_FALSE(controller->askPassword("Velantra", "Password for the client key", typed));
    EXPECT_TRUE(later.prompts.empty()) << "a prompt showed during the exit";
    EXPECT_FALSE(controller->holdShutdown()) << "nothing to wait for";
}

}  // namespace
