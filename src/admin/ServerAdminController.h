#pragma once

#include "core/RemoteExecResponse.h"
#include "core/ThreadEventBindings.h"

#include <wx/dialog.h>
#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

class AdminRequestPoster;
class AdminRequests;
class StartServerAdminPayload;
class AdminScriptFunctions;
class ScriptEngine;
class wxCloseEvent;
class wxCommandEvent;
class wxHyperlinkEvent;
class wxThreadEvent;
class wxXmlNode;

// One administration run of a server: the dialog that the server's bundle lays out, driven by
// the script that the bundle carries. The controller makes the run's script engine, gives it
// the client's script functions, runs the script and forwards the dialog's control events to
// the script's handlers; everything on the GUI thread.
//
// The bundle's layout is loaded into the framework's resources before the controller fills
// its dialog from it (loadDialog); the script's requests to the server leave through
// requests, which must outlive the controller.
class ServerAdminController : public wxObject {
public:
    // The whole administration run of the server whose bundle payload holds, on the GUI thread:
    // the password prompt, the bundle decrypted and checked, its layout loaded, the script run,
    // the dialog shown modally under parent (the main frame). Returns when the dialog has
    // closed or the run has ended early (with its message box or log line).
    ServerAdminController(wxWindow* parent, const StartServerAdminPayload& payload);
    // A run's parts without the run, on a layout already loaded (the tests drive the parts).
    ServerAdminController(wxWindow* parent, uint16_t connectionId, const wxString& password, AdminRequests& requests);
    ~ServerAdminController() override;
    ServerAdminController(const ServerAdminController&) = delete;
    ServerAdminController& operator=(const ServerAdminController&) = delete;

    // Whether the decrypted bundle holds "xml" before its first zero byte, within count.
    static bool looksLikeLayout(const uint8_t* bytes, size_t count);

    // Fills the dialog with the layout's "mainDialog", parented by the main frame. False, with
    // an error in the log, when the loaded layouts have none.
    bool loadDialog();

    // Makes the engine, tells it the control classes and the script functions, and runs the
    // script of the layouts' "script" object. True when the script ran to its end; otherwise
    // the reason is in the log. The engine stays with the controller either way.
    bool scriptDialogSetup();

    // Binds the script's handler of every choice, button, check box and radio button under
    // node (a layout's object, searched at any depth) to that control's events on the dialog.
    void bindControlEvents(const wxXmlNode* node);

    // The layouts' resource node of that name, at any depth; null when none.
    static const wxXmlNode* findResourceNode(const wxString& name);

    // Takes the server's replies (EVT_REMOTE_EXEC_RESPONSE) from now until the teardown.
    void bindReplies();
    // A reply: decrypted with the current password, checked, and handed to the script
    // function that its second text names (an identifier only, never an expression, and a
    // name the bundle's script gave, never one of the language or the host: a reply naming
    // eval or DeleteFile would otherwise run its first text as code or on a file).
    // In a run, replies that come while the script's top-level code runs (in a box of its
    // own, whose loop takes them) are kept until that code has ended, then handled in order.
    void handleRemoteExecResponse(wxThreadEvent& event);

    // The control events: each calls its script function, looked up anew for every event.
    void handleChoiceSelected(wxCommandEvent& event);
    void handleButtonClicked(wxCommandEvent& event);
    void handleCheckBoxClicked(wxCommandEvent& event);
    void handleRadioButtonClicked(wxCommandEvent& event);
    // A link of the layout is clicked: the toolkit opens it with the desktop's default
    // program. The server chose its address, so only a web page (http or https) is opened;
    // anything else (a local file or program, a share, another scheme) is refused with a log
    // line, as it would start a program of the server's choosing on this machine.
    void handleLinkClicked(wxHyperlinkEvent& event);
    // The dialog is asked to close: it does, or once the script waits in no box of its own.
    void handleDialogClose(wxCloseEvent& event);
    // The run's connection closed: the prompt or the dialog ends, and so does the run.
    void handleConnectionEvent(wxThreadEvent& event);
    // Ends the administration run under way, if there is one (the client is exiting, for
    // one): as when its server goes away, with why in the log.
    static void endRunning(const wxString& why);

    wxDialog& dialog() { return dialog_; }
    // The run has ended early (its server went away, or the client exits).
    bool ended() const { return serverGone_; }
    wxWindow* parentWindow() const { return parent_; }
    uint16_t connectionId() const { return connectionId_; }
    const wxString& adminPassword() const { return password_; }
    void setAdminPassword(const wxString& password) { password_ = password; }
    AdminRequests& requests() { return requests_; }
    // Null until scriptDialogSetup has made it.
    ScriptEngine* engine() { return engine_.get(); }

private:
    void run(const StartServerAdminPayload& payload);
    // One reply of the run's connection, as handleRemoteExecResponse describes.
    void handleReply(const RemoteExecResponse& response);
    // The prompt, the script's own boxes and the dialog end, and the run with them.
    void end(const wxString& logLine);

    std::unique_ptr<AdminRequestPoster> poster_;  // the run's own requests, when it has them
    std::unique_ptr<ScriptEngine> engine_;
    std::set<std::string> hostNames_;  // the engine's names before the bundle's script ran
    wxDialog dialog_;
    uint16_t connectionId_;
    wxString password_;
    bool layoutLoaded_ = false;
    wxWindow* parent_;
    AdminRequests& requests_;
    std::unique_ptr<AdminScriptFunctions> functions_;
    ThreadEventBindings replies_;
    ThreadEventBindings connection_;
    wxString serverName_;
    wxDialog* prompt_ = nullptr;  // the password prompt while it asks
    // Replies that came while the script's top-level code ran, kept for when it has ended.
    bool holdReplies_ = false;
    std::deque<RemoteExecResponse> heldReplies_;
    bool serverGone_ = false;  // the run has ended early: its server went away, or the client exits
    static ServerAdminController* running_;
};
