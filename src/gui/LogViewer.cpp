#include "gui/LogViewer.h"

#include "core/LogItemEvent.h"
#include "core/MessageBoxEvent.h"
#include "core/ThreadEventBus.h"
#include "core/Translation.h"
#include "gui/GUIController.h"

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/datetime.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

CustomLogViewerController::ClipboardWriter CustomLogViewerController::clipboardWriter =
    &CustomLogViewerController::writeSystemClipboard;

bool CustomLogViewerController::writeSystemClipboard(const wxString& text)
{
    if (!wxTheClipboard->Open()) return false;
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
    return true;
}

CustomLogViewerController::CustomLogViewerController(wxFrame* frame, const wxString& logTarget)
{
    dialog_ = wxXmlResource::Get()->LoadDialog(frame, "customLogViewer");
    if (dialog_ == nullptr) {
        // Without its layout the window is a bare text view, so records are still kept.
        dialog_ = new wxDialog(frame, wxID_ANY, translate("SYSTEM_MESSAGES_DIALOG_TITLE"), wxDefaultPosition,
                               wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        new wxTextCtrl(dialog_, XRCID("logTextCtrl"), wxString(), wxDefaultPosition, wxDefaultSize,
                       wxTE_MULTILINE | wxTE_READONLY);
    }
    text_ = XRCCTRL(*dialog_, "logTextCtrl", wxTextCtrl);
    if (!logTarget.empty()) text_->AppendText(wxString::Format(translate("LOG_REDIRECTED_MSG"), logTarget));

    bindings_.bind(EVT_LOG_ITEM, &CustomLogViewerController::onLogItem, this);
    bindings_.bind(EVT_LOG_CLEARED, &CustomLogViewerController::onLogCleared, this);
    bindings_.bind(EVT_SHOW_LOG_VIEWER, &CustomLogViewerController::showWindow, this);
    bindings_.bind(EVT_LOG_SCROLL_TO_END, &CustomLogViewerController::onScrollToEnd, this);
    dialog_->Bind(wxEVT_BUTTON, &CustomLogViewerController::onClear, this, XRCID("clearButton"));
    dialog_->Bind(wxEVT_BUTTON, &CustomLogViewerController::onCopy, this, XRCID("copyButton"));
    dialog_->Bind(wxEVT_BUTTON, &CustomLogViewerController::onCloseButton, this, XRCID("closeButton"));
    dialog_->Bind(wxEVT_CLOSE_WINDOW, &CustomLogViewerController::onCloseWindow, this);
    // Escape acts as the close button: the toolkit looks only for a cancel or OK button,
    // which the window does not have, and left it open.
    dialog_->SetEscapeId(XRCID("closeButton"));
    // The view is laid out again after it is first shown (a window manager's frame takes its
    // share, and the toolkit measures long texts line by line when it has time), each pass
    // after the scroll to the end; a view the user has not moved since keeps its end. The
    // toolkit lays the view out in its own time, with no event after it, so besides each idle
    // time the view is looked at again every little while as long as it follows its end.
    text_->Bind(wxEVT_IDLE, &CustomLogViewerController::onViewIdle, this);
    followTimer_.Bind(wxEVT_TIMER, &CustomLogViewerController::onFollowTick, this);
    text_->Bind(wxEVT_MOUSEWHEEL, &CustomLogViewerController::onUserMovesView, this);
    text_->Bind(wxEVT_LEFT_DOWN, &CustomLogViewerController::onUserMovesView, this);
    text_->Bind(wxEVT_KEY_DOWN, &CustomLogViewerController::onUserMovesView, this);

    // Beside the main window: the left edge at its centre, the top a little above it.
    dialog_->SetSize(dialog_->FromDIP(wxSize(550, 250)));
    const wxRect frameRect = frame->GetRect();
    dialog_->Move(frameRect.x + frameRect.width / 2, frameRect.y - 30);
}

CustomLogViewerController::~CustomLogViewerController()
{
    bindings_.unbindAll();
    followTimer_.Stop();
    if (dialog_ != nullptr) {
        dialog_->Unbind(wxEVT_CLOSE_WINDOW, &CustomLogViewerController::onCloseWindow, this);
        dialog_->Destroy();
    }
}

void CustomLogViewerController::shutdown() { bindings_.unbindAll(); }

wxString CustomLogViewerController::formatLine(const LogItemEvent& item)
{
    // The time stamp in milliseconds where the record has one, else in seconds.
    const time_t seconds = item.info.timestampMS != 0 ? static_cast<time_t>(item.info.timestampMS / 1000)
                                                      : item.info.timestamp;
    const wxDateTime when(seconds);
    const char* tag = "INFO  :";
    if (item.level == 0)
        tag = "FATAL :";
    else if (item.level == 1)
        tag = "ERROR :";
    else if (item.level == 2)
        tag = "WARN  :";
    return wxString::Format("%s %s%s\n", when.Format("%Y-%m-%d") + " " + when.Format("%H:%M:%S"), tag, item.message);
}

void CustomLogViewerController::onLogItem(wxThreadEvent& event)
{
    LogItemEvent item;
    if (!ThreadEventBus::takePayload(event, item)) return;
    text_->AppendText(formatLine(item));
    if (followEnd_) scrollToEnd();
    if (item.level <= 2) showWindow();
}

void CustomLogViewerController::onLogCleared(wxThreadEvent&) { text_->Clear(); }

void CustomLogViewerController::showWindow(wxThreadEvent&) { showWindow(); }

void CustomLogViewerController::showWindow()
{
    dialog_->Show();
    if (dialog_->IsIconized()) dialog_->Iconize(false);
    dialog_->Raise();
    dialog_->SetFocus();
    // Scrolled once the window has been laid out.
    ThreadEventBus::post(EVT_LOG_SCROLL_TO_END);
}

void CustomLogViewerController::onScrollToEnd(wxThreadEvent&)
{
    followEnd_ = true;
    endPosition_ = 0;
    scrollToEnd();
    if (!followTimer_.IsRunning()) followTimer_.Start(200);
}

// Through the scroll bar, which takes the view to the end of what it measures at once. The
// view's own way of showing a position glides there over a fraction of a second, aiming at
// where the end was when it started, and counts a target it aimed at as shown even when a
// layout has since moved it.
void CustomLogViewerController::scrollToEnd()
{
    text_->SetScrollPos(wxVERTICAL, text_->GetScrollRange(wxVERTICAL) - text_->GetScrollThumb(wxVERTICAL));
}

bool CustomLogViewerController::showsTheEnd() const
{
    return text_->GetScrollPos(wxVERTICAL) + text_->GetScrollThumb(wxVERTICAL) >= text_->GetScrollRange(wxVERTICAL);
}

void CustomLogViewerController::keepTheEnd()
{
    if (!followEnd_ || !dialog_->IsShown()) return;
    const int position = text_->GetScrollPos(wxVERTICAL);
    if (showsTheEnd()) {
        endPosition_ = position;
        return;
    }
    // A layout that hides the end leaves the view where it was or further down; above where
    // it showed the end, the user has moved it with its scroll bar.
    if (position < endPosition_)
        followEnd_ = false;
    else
        scrollToEnd();
}

void CustomLogViewerController::onViewIdle(wxIdleEvent& event)
{
    event.Skip();
    keepTheEnd();
}

void CustomLogViewerController::onFollowTick(wxTimerEvent&)
{
    keepTheEnd();
    if (!followEnd_ || !dialog_->IsShown()) followTimer_.Stop();
}

void CustomLogViewerController::onUserMovesView(wxEvent& event)
{
    event.Skip();
    followEnd_ = false;
}

void CustomLogViewerController::onClear(wxCommandEvent&)
{
    // The log target empties itself; the in-memory one answers, and only then does the view go.
    ThreadEventBus::post(EVT_CLEAR_LOG);
}

void CustomLogViewerController::onCopy(wxCommandEvent&)
{
    if (!clipboardWriter || !clipboardWriter(text_->GetValue())) {
        MessageBoxEvent box;
        box.message = "Failed to open the clipboard";
        box.style = wxOK | wxICON_ERROR;
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX, box);
    }
}

void CustomLogViewerController::onCloseButton(wxCommandEvent&)
{
    dialog_->Hide();
    if (onClosed_) onClosed_();
}

void CustomLogViewerController::onCloseWindow(wxCloseEvent& event)
{
    dialog_->Hide();
    if (onClosed_) onClosed_();
    if (event.CanVeto())
        event.Veto();
    else
        event.Skip();
}

void showLogViewer(GUIController& controller)
{
    if (CustomLogViewerController* viewer = controller.logViewer()) viewer->showWindow();
}
