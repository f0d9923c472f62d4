#pragma once

// Written as C++14: the registration of the script functions (AdminScriptBindings.cpp)
// includes it together with the script engine. Only the toolkit's headers here.

#include <wx/string.h>

#include <cstdint>
#include <string>

class wxStringTokenizer;
class wxWindow;

// The script functions that need the administration run: its dialog, its main frame, the
// files the user chose, the server and the password. AdminScriptBindings turns script calls
// into calls of these; the functions that need nothing of the run live there. Texts are the
// script's narrow texts, UTF-8 (this platform's code page). Every member runs on the GUI
// thread, called from the script; none throws.
class AdminScriptHost {
public:
    virtual ~AdminScriptHost() {}

    // The window of the administration dialog (the dialog included) with that window name,
    // else with that label; null when none.
    virtual wxWindow* findControl(const std::string& name) = 0;

    // An administration request of three texts to the server.
    virtual void remoteExec(const std::string& text1, const std::string& text2, const std::string& text3) = 0;

    // Message boxes: the first two are posted and return at once, the last waits for the user.
    virtual void errorMessageBox(const std::string& text) = 0;
    virtual void infoMessageBox(const std::string& text) = 0;
    virtual bool yesNoMessageBox(const std::string& text) = 0;
    // The field's content however the prompt was closed.
    virtual std::string textInput(const std::string& message, const std::string& initial) = 0;

    // Files. Only a file that the user chose in this run is reached: a file chosen to save
    // may be appended to, deleted and measured, one chosen to open read and measured.
    virtual std::string selectFileForSave(const std::string& defaultName, const std::string& wildcard) = 0;
    virtual std::string selectFileForOpen(const std::string& wildcard) = 0;
    virtual bool appendFile(const std::string& path, const std::string& hex) = 0;
    virtual bool deleteFile(const std::string& path) = 0;
    virtual uint32_t fileSize(const std::string& path) = 0;
    virtual std::string fileData(const std::string& path) = 0;

    // The chosen item's resource name, empty when none was chosen or there is no such menu.
    virtual std::string showPopupMenu(const std::string& menuName) = 0;

    virtual std::string adminPassword() = 0;
    virtual void setAdminPassword(const std::string& password) = 0;
    virtual std::string clientVersion() = 0;

    // String tokenizers the script made; the host knows which are alive, so that a deleted or
    // foreign one acts as null instead of touching freed memory.
    virtual wxStringTokenizer* newTokenizer(const wxString& text, const wxString& delimiters) = 0;
    virtual bool hasMoreTokens(wxStringTokenizer* tokenizer) = 0;
    virtual wxString nextToken(wxStringTokenizer* tokenizer) = 0;
    virtual void deleteTokenizer(wxStringTokenizer* tokenizer) = 0;
};
