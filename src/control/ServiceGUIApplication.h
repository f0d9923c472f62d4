#pragma once

#include <wx/app.h>

// The graphical front end of a running service: it holds no connections and no
// configuration of its own and reaches the service through the pipe.
class ServiceGUIApplication : public wxApp {
public:
    ServiceGUIApplication();
    ~ServiceGUIApplication() override;

    bool OnInit() override;

    // The framework's log-off query: ends the process.
    void onQueryEndSession(wxCloseEvent& event);

    bool attachedToService() const { return attachedToService_; }

private:
    bool attachedToService_ = true;
};
