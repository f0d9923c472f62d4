#pragma once

#include "core/Application.h"
#include "core/ConfigStore.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/string.h>

// The application core of the client: what the graphical client and the service have in
// common. The framework application classes (GUIApplication, ConsoleApplication) derive
// from it and call its ...Impl operations from their framework overrides. It answers the
// Application operations from the configuration file.
class LocalApplication : public Application {
public:
    // owner: the framework application object on which every thread event is posted and bound.
    explicit LocalApplication(wxAppConsole* owner);
    ~LocalApplication() override;
    LocalApplication(const LocalApplication&) = delete;
    LocalApplication& operator=(const LocalApplication&) = delete;

    // Declares the command-line table on the parser and feeds it the process's own arguments.
    void OnInitCmdLineImpl(wxCmdLineParser& parser);
    // Reads the parse result into the fields below.
    void OnCmdLineParsedImpl(wxCmdLineParser& parser);
    // The start-up decision, run by the framework's start-up override once the framework's
    // own start-up (which parses the command line) succeeded: performs at most one one-shot
    // action, or hands over to a running instance, or starts the core. False ends the process.
    bool OnInitImpl();

    // Shows the result text of a one-shot action to whoever started the process: the -r file
    // (UTF-8, CR LF), the log in the service, else the console (standard output).
    void responseOutputter(const wxString& text);

    // Starts the core: logs, configuration, pipe server, controller, connections.
    virtual bool start();

    wxAppConsole* owner() const { return owner_; }

    // Chooses the configuration file for configPath (see ConfigStore::choose), stores the
    // file in use back into configPath and opens it. Before this, every read gives its
    // fallback and every write fails.
    void openConfiguration();
    // The file itself, for the few direct uses (deleting entries or groups, the last flush).
    ConfigStore& configStore() { return config_; }

    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, long value, bool flush) override;
    bool configReadString(const wxString& key, wxString& value) const override;
    bool configReadString(const wxString& key, wxString& value, const wxString& fallback) const override;
    wxString configReadString(const wxString& key, const wxString& fallback) const override;
    bool configReadLong(const wxString& key, long& value, long fallback) const override;
    long configReadLong(const wxString& key, long fallback) const override;
    int configReadInt(const wxString& key, int fallback) const override;
    bool configReadBool(const wxString& key, bool fallback) const override;
    wxString getConnectionIPAsString(uint16_t connectionId) const override;
    wxString getSSLPeerInfoString(uint16_t connectionId) const override;

    // Filled from the command line (with Application::autoFind, which -e clears, and
    // Application::startMinimized, which -g sets).
    bool helpFlag = false;
    bool adminFlag = false;
    bool preferIPv6 = false;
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

    // True on Windows 10 or later (chooses the USB 3 driver set).
    bool windows10 = false;

private:
    bool redirectTruncated_ = false;  // the -r file is emptied once per process
    wxAppConsole* owner_;
    ConfigStore config_;
};
