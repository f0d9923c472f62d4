#pragma once

#include "core/ThreadEventBindings.h"

#include <wx/event.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <functional>

class GUIController;
class LogItemEvent;
class wxCloseEvent;
class wxCommandEvent;
class wxDialog;
class wxFrame;
class wxIdleEvent;
class wxTextCtrl;
class wxThreadEvent;

// The "System Messages" window: one line per log record of the in-memory log, shown by
// itself for warnings and errors, emptied when the log is cleared. Lives as long as the
// main window; it hides on close instead of going.
class CustomLogViewerController : public wxEvtHandler {
public:
    // Puts text on the system clipboard; false when the clipboard cannot be opened. Tests
    // replace it to see a busy clipboard.
    using ClipboardWriter = std::function<bool(const wxString& text)>;
    static ClipboardWriter clipboardWriter;
    static bool writeSystemClipboard(const wxString& text);

    // Loads the window (hidden) beside the frame. A non-empty logTarget means the log goes
    // to that file: the window then says so and receives nothing else.
    CustomLogViewerController(wxFrame* frame, const wxString& logTarget);
    ~CustomLogViewerController() override;

    // Stops taking thread events.
    void shutdown();

    // The line that shows one record.
    static wxString formatLine(const LogItemEvent& item);

    void onLogItem(wxThreadEvent& event);
    void onLogCleared(wxThreadEvent& event);
    void showWindow(wxThreadEvent& event);
    void showWindow();
    void onScrollToEnd(wxThreadEvent& event);
    void onClear(wxCommandEvent& event);
    void onCopy(wxCommandEvent& event);
    void onCloseButton(wxCommandEvent& event);
    void onCloseWindow(wxCloseEvent& event);

    // Called after the user closed the window (its button or its close box).
    void setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }

    wxDialog* dialog() const { return dialog_; }
    wxTextCtrl* text() const { return text_; }

private:
    void scrollToEnd();
    bool showsTheEnd() const;
    void keepTheEnd();
    void onViewIdle(wxIdleEvent& event);
    void onFollowTick(wxTimerEvent& event);
    void onUserMovesView(wxEvent& event);

    ThreadEventBindings bindings_;
    wxDialog* dialog_ = nullptr;
    wxTextCtrl* text_ = nullptr;
    std::function<void()> onClosed_;
    bool followEnd_ = false;  // scrolled to the end, and the user has not moved the view since
    int endPosition_ = 0;     // where the view last showed its end while following it
    wxTimer followTimer_;     // looks again while the window is shown and follows the end
};

// Opens the "System Messages" window of the controller's main window.
void showLogViewer(GUIController& controller);
