/*
 * Runs one administration of a server: it asks for the password, decrypts the server's bundle with
 * it, loads the dialog from the layout inside, evaluates the script that the layout carries and
 * shows the dialog modally. From then on, control events and the server's replies both end as
 * calls of script functions by name in the same engine. Modal loops along the way dispatch events
 * while earlier steps still wait, so flags and a queue of held replies keep the order. The
 * connection id ties the run to one server, and the closing of that connection ends it.
 */
#include "admin/ServerAdminController.h"

#include "admin/AdminCipher.h"
#include "admin/AdminLayout.h"
#include "admin/AdminRequestPoster.h"
#include "admin/AdminRequests.h"
#include "admin/AdminScriptBindings.h"
#include "admin/AdminScriptFunctions.h"
#include "admin/NarrowText.h"
#include "admin/RemoteExecBlock.h"
#include "core/ConnectionEvent.h"
#include "core/MessageBoxEvent.h"
#include "core/RemoteExecResponse.h"
#include "core/StartServerAdminPayload.h"
#include "core/ThreadEventBus.h"
#include "core/ThreadEventIds.h"
#include "script/ScriptEngine.h"

#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/textdlg.h>
#include <wx/log.h>
#include <wx/uri.h>
#include <wx/xml/xml.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace {

// The name of the control that sent event, as the script knows it.
std::string senderName(const wxCommandEvent& event)
{
    // The cast gives null for a missing sender or one that is no window, and the script then gets
    // an empty name. For a control loaded from the layout, the window name is the name attribute
    // written there.
    const auto* window = dynamic_cast<const wxWindow*>(event.GetEventObject());
    return window != nullptr ? toNarrow(window->GetName()) : std::string();
}

// The name the bundle's layout goes by among the toolkit's resources, for its unloading.
constexpr const char* kLayoutName = "memory:ServerAdmin.xrc";

}  // namespace

// The whole administration happens inside this constructor, which returns once the dialog has
// closed or a step has failed. Members are initialized in the order of their declaration, so
// poster_ must be declared before requests_, which is built from it.
ServerAdminController::ServerAdminController(wxWindow* parent, const StartServerAdminPayload& payload)
    : poster_(std::make_unique<AdminRequestPoster>(*this)),
      connectionId_(0),
      parent_(parent),
      requests_(*poster_),
      functions_(std::make_unique<AdminScriptFunctions>(*this))
{
    run(payload);
}

bool ServerAdminController::looksLikeLayout(const uint8_t* bytes, size_t count)
{
    if (count == 0) return false;
    // Only the bytes before the first zero are searched, and the case matters. For 'a', 0, 'x',
    // 'm', 'l' the length n is 1 and the answer is false, although the letters follow.
    const auto* end = static_cast<const uint8_t*>(std::memchr(bytes, 0, count));
    const size_t n = end != nullptr ? size_t(end - bytes) : count;
    static const uint8_t xml[] = {'x', 'm', 'l'};
    return std::search(bytes, bytes + n, xml, xml + 3) != bytes + n;
}

ServerAdminController* ServerAdminController::running_ = nullptr;

void ServerAdminController::run(const StartServerAdminPayload& payload)
{
    // From here endRunning() can reach this run; the destructor takes the pointer back.
    running_ = this;
    // A server that goes away ends its administration, in the prompt or in the dialog: what
    // the dialog would send could reach no one, and its server comes back on a new connection.
    connectionId_ = payload.connectionId;
    serverName_ = payload.serverName;
    // Bound before the prompt opens, because the prompt's modal loop already dispatches connection
    // events.
    connection_.bind(EVT_CONNECTION_STATE, &ServerAdminController::handleConnectionEvent, this);
    {
        wxPasswordEntryDialog prompt(parent_, "Please enter the administrator password", "Enter Password", wxString(),
                                     0x15);
        // end() closes the prompt through this pointer. It refers to a local object, so it is
        // cleared as soon as the modal loop returns.
        prompt_ = &prompt;
        const int answer = prompt.ShowModal();
        prompt_ = nullptr;
        // When the connection closed during the prompt, no answer counts, not even OK.
        if (answer != wxID_OK || serverGone_) return;
        password_ = prompt.GetValue();
    }
    std::vector<uint8_t> plain;
    // A failed decryption and a plaintext without "xml" are treated alike, as a wrong password.
    // The message is posted to the event bus, so this function does not wait for the user.
    if (!AdminCipher::decrypt(payload.data, payload.length, password_, plain) ||
        !looksLikeLayout(plain.data(), plain.size())) {
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent("That password is not correct", 0x204));
        return;
    }
    const wxString layout = wxString::FromUTF8(reinterpret_cast<const char*>(plain.data()), plain.size());
    wxString reason;
    std::unique_ptr<wxXmlDocument> document = AdminLayout::read(layout, &reason);
    // A text that is not XML at all goes on with a null document and gets the message about the
    // password further down. Any other refusal is logged with its own reason and ends the run
    // here.
    if (document == nullptr && reason != AdminLayout::kNotXml) {
        wxLogError("serverAdmin layout refused: %s", reason);
        return;
    }
    bool loaded = false;
    if (document != nullptr) {
        // A server's layout written for another version of the resource format than the
        // client's own loads all the same; the toolkit only warns of the difference, and that
        // warning brought System Messages up over the dialog about to open, with the keyboard.
        wxLogNull quiet;
        // The resource system takes ownership of the document, hence release().
        loaded = wxXmlResource::Get()->LoadDocument(document.release(), kLayoutName);
    }
    if (!loaded) {
        wxLogError("serverAdmin failed to load, did you enter the correct password?");
        return;
    }
    // Set as soon as the layout is registered, so that the destructor unloads it even when a later
    // step returns early.
    layoutLoaded_ = true;
    if (!loadDialog()) return;
    // The script's top-level code may wait in a box of its own, whose loop takes the server's
    // answers to the requests sent before it: they are kept until that code has ended (the
    // functions they name may follow the box), then handed over in the order they came.
    holdReplies_ = true;
    bindReplies();
    if (!scriptDialogSetup()) return;
    // The controls are bound after the script has been evaluated, when the functions it defines
    // exist.
    bindControlEvents(findResourceNode("mainDialog"));
    // Each reply is copied and removed before it is handled, because its function may open a box
    // whose loop brings further replies. Those still go to the back of the queue, and this loop
    // takes them in turn. Clearing holdReplies_ earlier would let them overtake the ones waiting.
    while (!heldReplies_.empty()) {
        const RemoteExecResponse response = heldReplies_.front();
        heldReplies_.pop_front();
        handleReply(response);
    }
    holdReplies_ = false;
    dialog_.SetTitle("Skyhold Configuration for " + payload.serverName);
    dialog_.CentreOnParent(wxBOTH);
    if (dialog_.IsIconized()) dialog_.Restore();
    dialog_.Raise();
    // The connection may have closed while the script was being set up, before this dialog was
    // modal; the flag then keeps it from opening.
    if (!serverGone_) dialog_.ShowModal();
}

void ServerAdminController::handleConnectionEvent(wxThreadEvent& event)
{
    event.Skip();  // the tree and the other windows follow the connection too
    ConnectionEvent connection;
    // Events of other connections and other states are passed over, and so is a close that comes
    // when the run is already ending.
    if (!ThreadEventBus::takePayload(event, connection) || connection.connectionId != connectionId_ ||
        connection.state != kConnectionEventClosed || serverGone_)
        return;
    end(wxString::Format("The connection to %s closed, its administration ends", serverName_));
}

// Does nothing when no administration runs or the current one is already ending, so repeated calls
// log and end it once.
void ServerAdminController::endRunning(const wxString& why)
{
    if (running_ != nullptr && !running_->serverGone_)
        running_->end(wxString::Format("The administration of %s ends: %s", running_->serverName_, why));
}

void ServerAdminController::end(const wxString& logLine)
{
    // Set before any modal loop is told to end, so that run() finds it whichever loop returns.
    serverGone_ = true;
    wxLogMessage("%s", logLine);
    if (prompt_ != nullptr) prompt_->EndModal(wxID_CANCEL);
    functions_->endInnermost();
}

// Takes a password and a request sender from the caller and starts nothing: no prompt, dialog,
// engine or event binding. It leaves running_ alone too, so endRunning() does not reach such an
// object.
ServerAdminController::ServerAdminController(wxWindow* parent, uint16_t connectionId, const wxString& password,
                                             AdminRequests& requests)
    : connectionId_(connectionId),
      password_(password),
      parent_(parent),
      requests_(requests),
      functions_(std::make_unique<AdminScriptFunctions>(*this))
{
}

// An object that is not the registered run leaves running_ as it is, so destroying it does not
// hide a run in progress.
ServerAdminController::~ServerAdminController()
{
    // Replies find no handler from now on; then the engine goes, before the dialog and the
    // script's host that its functions reach into.
    if (running_ == this) running_ = nullptr;
    connection_.unbindAll();
    replies_.unbindAll();
    engine_.reset();
    if (layoutLoaded_) wxXmlResource::Get()->Unload(kLayoutName);
}

void ServerAdminController::bindReplies()
{
    replies_.bind(EVT_REMOTE_EXEC_RESPONSE, &ServerAdminController::handleRemoteExecResponse, this);
}

void ServerAdminController::handleRemoteExecResponse(wxThreadEvent& event)
{
    RemoteExecResponse response;
    if (!ThreadEventBus::takePayload(event, response)) return;
    // Another server's answer has no say in this run, even one that knows the same password.
    if (response.connectionId != connectionId_) {
        wxLogError("handleRemoteExecResponse dropped a reply from connection %u, which this administration does not talk to",
                   unsigned(response.connectionId));
        return;
    }
    // The connection was checked before this point, so the queue holds replies of this server
    // only.
    if (holdReplies_) {
        heldReplies_.push_back(response);
        return;
    }
    handleReply(response);
}

// In a reply, text2 names the function, text1 is its first argument and text3 a second one, passed
// only when it is not empty. The texts ("5", "show", "") call show("5"), while ("5", "show", "x")
// call show("5", "x"). Whatever does not fit is logged and dropped, and the dialog goes on.
void ServerAdminController::handleReply(const RemoteExecResponse& response)
{
    std::vector<uint8_t> plain;
    RemoteExecBlock block;
    if (!AdminCipher::decrypt(response.data, response.length, password_, plain) ||
        !RemoteExecBlock::decode(plain.data(), plain.size(), block)) {
        wxLogError("handleRemoteExecResponse dropped a reply of %u bytes that does not decrypt to a request block",
                   unsigned(response.length));
        return;
    }
    // The texts pass through the toolkit's text, as every text from the server does.
    for (std::string* text : {&block.text1, &block.text2, &block.text3}) *text = toNarrow(fromNarrow(*text));
    // A reply that names no function asks for nothing, so it is not logged as an error.
    if (block.text2.empty()) return;
    if (!RemoteExecBlock::isFunctionName(block.text2)) {
        wxLogError("handleRemoteExecResponse dropped a reply naming \"%s\", which is not a function name",
                   fromNarrow(block.text2));
        return;
    }
    if (hostNames_.count(block.text2) != 0) {
        wxLogError("handleRemoteExecResponse dropped a reply naming \"%s\", which is not a function of the bundle's script",
                   fromNarrow(block.text2));
        return;
    }
    // This text is logged only when engine_ is null, since no call is made then.
    std::string error = "there is no script engine";
    const bool called = engine_ != nullptr && (block.text3.empty() ? engine_->call(block.text2, block.text1, error)
                                                                   : engine_->call(block.text2, block.text1, block.text3, error));
    if (!called) wxLogError("handleRemoteExecResponse script failed, %s", fromNarrow(error));
}

// Skipping the event lets the toolkit close the dialog. Without it the close stops here, which
// happens when the dialog is modal and functions_ has put the close off. The modal test comes
// first, so a dialog that is not modal never records a close to make up for later.
void ServerAdminController::handleDialogClose(wxCloseEvent& event)
{
    if (!dialog_.IsModal() || !functions_->putOffClose()) event.Skip();
}

void ServerAdminController::handleLinkClicked(wxHyperlinkEvent& event)
{
    // The address goes to the desktop's opener as words of a command line: one with blanks
    // or controls would be more than one address.
    const wxString url = event.GetURL();
    const wxString scheme = wxURI(url).GetScheme().Lower();
    const bool blank = std::any_of(url.begin(), url.end(), [](wxUniChar c) { return c <= ' ' || c == 0x7F; });
    if ((scheme == "http" || scheme == "https") && !blank) {
        event.Skip();  // the toolkit opens it in the browser
        return;
    }
    wxLogError("The administration dialog's link to \"%s\" is not opened: only web pages (http, https) are", url);
}

// Fills the existing dialog_ member from the layout's "mainDialog". The two handlers are bound
// before the script runs, so a close or a link during its setup already passes through them.
bool ServerAdminController::loadDialog()
{
    if (wxXmlResource::Get()->LoadDialog(&dialog_, parent_, "mainDialog")) {
        dialog_.Bind(wxEVT_CLOSE_WINDOW, &ServerAdminController::handleDialogClose, this);
        dialog_.Bind(wxEVT_HYPERLINK, &ServerAdminController::handleLinkClicked, this);
        return true;
    }
    wxLogError("No serverAdminDialog found in admin script!");
    return false;
}

// The node belongs to the loaded layout and may be used only until that is unloaded; null when the
// name is not found.
const wxXmlNode* ServerAdminController::findResourceNode(const wxString& name)
{
    return wxXmlResource::Get()->GetResourceNode(name);
}

bool ServerAdminController::scriptDialogSetup()
{
    const wxXmlNode* scriptNode = findResourceNode("script");
    if (scriptNode == nullptr) {
        wxLogError("There is no script associated with this admin gui!");
        return false;
    }
    try {
        engine_ = std::make_unique<ScriptEngine>();
        addAdminScriptBindings(*engine_, *functions_);
        // Taken after the host's functions are added and before the bundle's script is evaluated.
        // Taken later, the set would include the script's own functions, and handleReply() would
        // drop the replies that name them.
        hostNames_ = engine_->names();
    } catch (const std::exception& e) {
        wxLogError("scriptDialogSetup caught script exception %s", e.what());
        return false;
    }
    wxString script;
    // The first text or CDATA child is the script, and other kinds of node, such as comments, are
    // stepped over. Without such a child the script stays empty and is evaluated as that.
    for (const wxXmlNode* child = scriptNode->GetChildren(); child != nullptr; child = child->GetNext()) {
        if (child->GetType() == wxXML_TEXT_NODE || child->GetType() == wxXML_CDATA_SECTION_NODE) {
            script = child->GetContent();
            break;
        }
    }
    std::string error;
    // This runs the script's top-level code at once and returns when it has ended, including the
    // time it waits in boxes.
    if (!engine_->evaluate(toNarrow(script), error)) {
        wxLogError("scriptDialogSetup caught script exception %s", fromNarrow(error));
        return false;
    }
    return true;
}

// Walks the layout tree depth first. Command events travel from a control up to its dialog, so
// binding on dialog_ by id is enough: an object of class "wxButton" named "save" binds the button
// event for the id of "save". Objects without a name or of another class bind nothing, but their
// children are still visited.
void ServerAdminController::bindControlEvents(const wxXmlNode* node)
{
    if (node == nullptr) return;
    wxString className, name;
    if (node->GetName() == "object" && node->GetAttribute("class", &className) && node->GetAttribute("name", &name)) {
        const int id = wxXmlResource::GetXRCID(name);
        if (className == "wxChoice")
            dialog_.Bind(wxEVT_CHOICE, &ServerAdminController::handleChoiceSelected, this, id);
        else if (className == "wxButton")
            dialog_.Bind(wxEVT_BUTTON, &ServerAdminController::handleButtonClicked, this, id);
        else if (className == "wxCheckBox")
            dialog_.Bind(wxEVT_CHECKBOX, &ServerAdminController::handleCheckBoxClicked, this, id);
        else if (className == "wxRadioButton")
            dialog_.Bind(wxEVT_RADIOBUTTON, &ServerAdminController::handleRadioButtonClicked, this, id);
    }
    for (const wxXmlNode* child = node->GetChildren(); child != nullptr; child = child->GetNext()) bindControlEvents(child);
}

void ServerAdminController::handleChoiceSelected(wxCommandEvent& event)
{
    // One handler serves all choices: the sender's name tells them apart, and the event's string
    // is the chosen item's text.
    const std::string name = senderName(event), text = toNarrow(event.GetString());
    std::string error = "there is no script engine";
    if (engine_ == nullptr || !engine_->call("choiceSelected", name, text, error))
        wxLogError("choiceSelected(%s, %s) script failed, %s", fromNarrow(name), fromNarrow(text), fromNarrow(error));
}

void ServerAdminController::handleButtonClicked(wxCommandEvent& event)
{
    const std::string name = senderName(event);
    std::string error = "there is no script engine";
    // A failed call is only logged; the dialog stays open and usable.
    if (engine_ == nullptr || !engine_->call("buttonClicked", name, error))
        wxLogError("buttonClicked (%s) script failed, %s", fromNarrow(name), fromNarrow(error));
}

void ServerAdminController::handleCheckBoxClicked(wxCommandEvent& event)
{
    const std::string name = senderName(event);
    // The event carries 0 for an unchecked box, so any other state reaches the script as true.
    const bool checked = event.GetInt() != 0;
    std::string error = "there is no script engine";
    if (engine_ == nullptr || !engine_->call("checkClicked", name, checked, error))
        wxLogError("checkClicked(%s, %d) script failed, %s", fromNarrow(name), int(checked), fromNarrow(error));
}

// Only the name is passed on; unlike with a check box, no state goes along.
void ServerAdminController::handleRadioButtonClicked(wxCommandEvent& event)
{
    const std::string name = senderName(event);
    std::string error = "there is no script engine";
    if (engine_ == nullptr || !engine_->call("radioButtonClicked", name, error))
        wxLogError("radioButtonClicked(%s) script failed, %s", fromNarrow(name), fromNarrow(error));
}
