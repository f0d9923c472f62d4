#pragma once

#include "admin/AdminScriptHost.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class ServerAdminController;
class wxDialog;

// The administration script's functions that need its run (see AdminScriptHost): the
// controller's dialog, main frame, password and requests.
//
// Files: a server's script reaches only the files that the user picked in this run's file
// dialogs. Opening grants reading (size and data), saving grants writing (append, delete,
// size); any other path fails (false, 0 or the empty text) with an error in the log.
class AdminScriptFunctions : public AdminScriptHost {
public:
    // The largest file whose escaped text (5 characters a byte) still travels to the server in
    // one frame: 52,428,800 bytes less the frame's and the request's headers (33 + 12).
    static constexpr uint32_t kMaxFileDataBytes = (52428800u - 33u - 12u) / 5u;

    explicit AdminScriptFunctions(ServerAdminController& controller);
    ~AdminScriptFunctions() override;
    AdminScriptFunctions(const AdminScriptFunctions&) = delete;
    AdminScriptFunctions& operator=(const AdminScriptFunctions&) = delete;

    wxWindow* findControl(const std::string& name) override;
    void remoteExec(const std::string& text1, const std::string& text2, const std::string& text3) override;
    void errorMessageBox(const std::string& text) override;
    void infoMessageBox(const std::string& text) override;
    bool yesNoMessageBox(const std::string& text) override;
    std::string textInput(const std::string& message, const std::string& initial) override;
    std::string selectFileForSave(const std::string& defaultName, const std::string& wildcard) override;
    std::string selectFileForOpen(const std::string& wildcard) override;
    bool appendFile(const std::string& path, const std::string& hex) override;
    bool deleteFile(const std::string& path) override;
    uint32_t fileSize(const std::string& path) override;
    std::string fileData(const std::string& path) override;
    std::string showPopupMenu(const std::string& menuName) override;
    std::string adminPassword() override;
    void setAdminPassword(const std::string& password) override;
    std::string clientVersion() override;
    wxStringTokenizer* newTokenizer(const wxString& text, const wxString& delimiters) override;
    bool hasMoreTokens(wxStringTokenizer* tokenizer) override;
    wxString nextToken(wxStringTokenizer* tokenizer) override;
    void deleteTokenizer(wxStringTokenizer* tokenizer) override;

    // The run is ending: ends the innermost of the boxes and file dialogs that the script
    // waits in, or the administration dialog when it waits in none. (Modal loops end from the
    // inside out; each one that returns ends the next.)
    void endInnermost();
    // The script closes the administration dialog while it waits in a box or file dialog (a
    // reply or a control event came meanwhile): true when the close is put off until the
    // script waits in none, since the dialog cannot end its modal run from inside another.
    bool putOffClose();

    // The bytes that AppendFile writes for a hexadecimal text: pairs of digits, "0"-"9",
    // "a"-"f" and "A"-"F"; other characters count as the lower-case rule makes them (c - 87),
    // and an unpaired last character is dropped.
    static std::string decodeHex(const std::string& hex);
    // GetFileData's escaped text: "\\x" and two lower-case digits for every byte.
    static std::string escapeBytes(const std::string& bytes);

private:
    enum class Access { read, write };
    // The path as the grants hold it, or the empty text when it cannot be one.
    static std::string grantKey(const std::string& path);
    // True when the user chose path for one of the accesses; logs the refusal otherwise.
    bool granted(const char* function, const std::string& path, std::initializer_list<Access> accesses) const;

    ServerAdminController& controller_;
    std::set<std::string> readable_, writable_;
    std::set<wxStringTokenizer*> tokenizers_;
    // The dialogs the script waits in, innermost last: a reply or a control event that comes
    // while one waits may open another.
    std::vector<wxDialog*> waiting_;
    bool closePutOff_ = false;
    // Shows dialog modally as one that the script waits in; its answer.
    int waitIn(wxDialog& dialog);
};
