#pragma once

#include <string>

// Where the administration script's requests to its server go: the run's encrypted requests
// over the administered server's connection. Called on the GUI thread, from the script.
class AdminRequests {
public:
    virtual ~AdminRequests() = default;

    // One request of three texts, as the script gave them (bytes as held).
    virtual void remoteExec(const std::string& text1, const std::string& text2, const std::string& text3) = 0;
    // Changes the administrator password on the server and in the run.
    virtual void setAdminPassword(const std::string& password) = 0;
};
