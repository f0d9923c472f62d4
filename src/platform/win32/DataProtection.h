#pragma once

#include <string>

// Per-user data protection: bytes that one user protects can be read back only by the same
// user. The key is 32 random bytes in "<user settings folder>/qocl32/dataprotection.key",
// made on first use with mode 0600 in a folder of mode 0700; a key file that another user
// owns, or that others may read or write, is refused. Data is sealed with AES-256-GCM under
// a fresh random nonce, so the same text gives a different blob each time and a blob that
// was changed, or made for another key, does not open. Safe to call from any thread.
namespace platform {

// Seals plain into blob (binary). False, blob untouched, when no key can be had.
bool protectData(const std::string& plain, std::string& blob);

// Opens a blob made by protectData for this user. False, plain untouched, when it does not
// open (another user's key, a damaged blob, no key).
bool unprotectData(const std::string& blob, std::string& plain);

}  // namespace platform
