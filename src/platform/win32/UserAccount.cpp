/*
 * Looks up a login in the system's account database and takes the full name from its comment
 * field.
 */
#include "platform/win32/UserAccount.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::optional<std::string> accountFullName(const std::string& login)
{
    if (login.empty()) return std::nullopt;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    // ERANGE means the entry did not fit: the buffer doubles until it holds 1 MiB or more.
    while ((rc = getpwnam_r(login.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // An unknown login gives rc 0 with a null found.
    if (rc != 0 || found == nullptr) return std::nullopt;
    // The comment field holds the full name first, then further comma-separated fields.
    const std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    // Without a comma, find gives npos and the whole field is kept.
    return gecos.substr(0, gecos.find(','));
}

}  // namespace platform
