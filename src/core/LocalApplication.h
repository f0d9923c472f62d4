#pragma once

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/string.h>

// The application core of the client: what the graphical client and the service have in
// common. The framework application classes (GUIApplication, ConsoleApplication) derive
// from it and call its ...Impl operations from their framework overrides.
class LocalApplication {
public:
    // owner: the framework application object on which every thread event is posted and bound.
    explicit LocalApplication(wxAppConsole* owner);
    virtual ~LocalApplication();
    LocalApplication(const LocalApplication&) = delete;
    LocalApplication& operator=(const LocalApplication&) = delete;

    // Declares the command-line table on the parser and feeds it the process's own arguments.
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    // Reads the parse result into the fields below.
    void OnCmdLineParsedImpl(wxCmdLineParser& parser);
    // The start-up override: decides what this process does once its command line is read.
    // False ends the start-up.
    bool OnInitImpl();

    wxAppConsole* owner() const { return owner_; }

    // Filled from the command line.
    bool helpFlag = false;
    bool adminFlag = false;
    bool preferIPv6 = false;
    bool autoFind = true;              // -e clears it
    bool startMinimized = false;
    bool messageTrace = false;
    bool installDriversFlag = false;
    bool extractDriversFlag = false;
    bool uninstallDriversFlag = false;
    bool installServiceFlag = false;
    bool installServiceNoAutoFindFlag = false;
    bool uninstallServiceFlag = false;
    bool restartFlag = false;
    bool serviceFlag = false;
    wxString configPath;
    wxString commandText;
    wxString redirectFile;
    wxString logTarget;
    wxString languageCode;

private:
    wxAppConsole* owner_;
};
