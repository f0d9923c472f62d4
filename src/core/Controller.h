#pragma once

#include <wx/event.h>
#include <wx/string.h>

class Application;

// What the core asks of its front end: the graphical controller with its windows, or the
// service's console controller without any.
class Controller : public wxEvtHandler {
public:
    Controller(const wxString& logPath, Application* app, bool adminFlag)
        : logPath_(logPath), app_(app), adminFlag_(adminFlag)
    {
    }
    ~Controller() override = default;

    // Called once the core has started: shows the main window unless a minimised start is asked.
    virtual void run() = 0;
    // Called by the exit sequence: the controller stops taking events.
    virtual void shutdown() = 0;
    // Called by the exit sequence before shutdown: true when the front end is inside a run of
    // its own that its windows must outlive (it ends that run, and once the run is over posts
    // EVT_SHUTDOWN_FINISH again); the exit then waits for it.
    virtual bool holdShutdown() { return false; }
    // Called when the exit sequence begins: from now on nobody is asked for a key password,
    // and a key password prompt that runs ends as cancelled, so that the TLS set-up waiting
    // for it, and with it its connection's close, goes on.
    virtual void exitBegins() {}

    // Asks the user a yes/no question in a modal box (style: the framework's icon and
    // default-button bits); returns wxYES or wxNO. A controller without windows answers wxNO.
    virtual int askQuestion(const wxString& caption, const wxString& question, long style);
    // Asks the user for a password in a modal entry box; false when the user cancelled, and
    // always false for a controller without windows.
    virtual bool askPassword(const wxString& caption, const wxString& prompt, wxString& password);

protected:
    wxString logPath_;
    Application* app_;
    bool adminFlag_;
};
