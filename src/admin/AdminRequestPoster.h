#pragma once

#include "admin/AdminRequests.h"

#include <cstddef>

class ServerAdminController;

// The script's requests as the administered server receives them: each block encrypted with
// the run's current administrator password and posted for the server's connection
// (EVT_REMOTE_EXEC, EVT_SET_ADMIN_PASSWORD); nothing waits for an answer.
class AdminRequestPoster : public AdminRequests {
public:
    // The largest request block that one message to the server carries: 52,428,800 bytes
    // less the message's own 33. The connection would end on a larger one, and with it the
    // use of every device on that server.
    static constexpr size_t kMaxRequestBytes = 52428800u - 33u;

    explicit AdminRequestPoster(ServerAdminController& controller) : controller_(controller) {}

    // A block larger than one message carries is not sent (an error in the log).
    void remoteExec(const std::string& text1, const std::string& text2, const std::string& text3) override;
    // A password that cannot key the cipher (more than 56 UTF-16 units) is refused with an
    // error box: nothing is sent and the old password stays, so the server keeps a password
    // this client can use.
    void setAdminPassword(const std::string& password) override;

private:
    ServerAdminController& controller_;
};
