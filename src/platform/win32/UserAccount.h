#pragma once

#include <optional>
#include <string>

namespace platform {

// The full name that the local computer's account database holds for the account `login`:
// empty when the account has none; nothing when there is no such account or the database
// cannot be read. Safe from any thread.
std::optional<std::string> accountFullName(const std::string& login);

}  // namespace platform
