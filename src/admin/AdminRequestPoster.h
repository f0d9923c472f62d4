#pragma once

#include "admin/AdminRequests.h"

class ServerAdminController;

// The script's requests as the administered server receives them: each block encrypted with
// the run's current administrator password and posted for the server's connection
// (EVT_REMOTE_EXEC, EVT_SET_ADMIN_PASSWORD); nothing waits for an answer.
class AdminRequestPoster : public AdminRequests {
public:
    explicit AdminRequestPoster(ServerAdminController& controller) : controller_(controller) {}

    void remoteExec(const std::string& text1, const std::string& text2, const std::string& text3) override;
    // A password that cannot key the cipher (more than 56 UTF-16 units) is refused with an
    // error box: nothing is sent and the old password stays, so the server keeps a password
    // this client can use.
    void setAdminPassword(const std::string& password) override;

private:
    ServerAdminController& controller_;
};
