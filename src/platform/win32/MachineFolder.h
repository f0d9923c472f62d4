#pragma once

#include <cstdint>
#include <string>

// The machine: one folder that holds everything Windows would keep for the whole computer
// (pipe sockets, event log, service registry, driver store, temporary folder...). The
// environment variable QOCL_SYSROOT names it; without it, a per-user folder under
// $XDG_STATE_HOME is used. Every operation here is safe to call from any thread.
namespace platform {

// The machine folder, created (mode 0755) on first use. Never empty.
std::string machineRoot();

// A path inside the machine folder; the parent folders of the result exist.
std::string machinePath(const std::string& relative);

// The machine's own settings ("<machine>/machine.conf", lines "key=value", '#' starts a
// comment). They stand for policies that an administrator sets on a real computer: the
// elevation policy, faults a test asks the platform to show. Read afresh on each call, so
// a test may change them while programs run. Returns the fallback when the key is absent.
std::string machineSetting(const std::string& key, const std::string& fallback);

// Writes one setting, keeping the others. Returns false when the file cannot be written.
bool setMachineSetting(const std::string& key, const std::string& value);

// Folders that the Parts ask the platform for.
std::string userAppDataDir();    // per-user settings: $XDG_CONFIG_HOME, else $HOME/.config
std::string commonAppDataDir();  // machine-wide, read-only settings: <machine>/ProgramData
// The user's documents: the desktop's documents folder (xdg-user-dir), else $HOME/Documents;
// created when missing.
std::string documentsDir();

// This user's own temporary folder, "<machine>/Temp/<uid>/" (with the trailing '/'), in
// *dir. It is made with mode 0700 on first use; one that exists already is taken only when it
// is a folder, not a link, that this user owns and nobody else may use. Returns 0, or a
// Windows error: kErrorAccessDenied for a folder that fails that check (*dir then names it,
// without the trailing '/', for the caller's message).
uint32_t tempDir(std::string* dir);

// Creates a folder and its parents; true when it exists afterwards.
bool ensureDirectory(const std::string& path, unsigned mode = 0755);

}  // namespace platform
