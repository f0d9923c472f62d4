#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <wx/string.h>

#include "bridge/EmbeddedDriverFile.h"
#include "platform/win32/DeviceSetup.h"

class LocalApplication;

// The client's own drivers: the check before the hub is opened, their installation and
// upgrade from the package the program carries, and the decoding of the installer's result.
namespace driverinstall {

// The identity of the drivers this program carries, as the INF's DriverVer writes it.
extern const char* const kUsb2DriverIdentity;
extern const char* const kUsb3DriverIdentity;

enum class CheckOutcome { UpToDate, Installed, Failed };

// The check before the hub is first opened: compares the installed driver with the built-in
// one and installs or upgrades (quietExtractAndInstallDrivers) when it is missing or older.
// Failed only when the installed drivers could not be listed: the start then fails.
CheckOutcome checkDrivers(LocalApplication& app, bool usb3Mode);

// Option -d, and the installation of the check: root node, package, installer, clean-up.
// False when the drivers were not installed (the failure is reported); a reboot still to come
// counts as installed.
bool quietExtractAndInstallDrivers(LocalApplication& app);

// The reply for a root node that could not be made, by the step that failed (empty for the
// node itself, which has none of its own).
wxString enumerationFailureReply(platform::SetupCreateStep step, uint32_t error);

// Option -x: the driver set's files into the temporary folder, left there for an installation
// by hand; the outcome is replied. False when they could not be written.
bool extractDrivers(LocalApplication& app);

// Option -y: removes the controller's root node, runs the uninstallers that name the drivers
// and deletes the published package; every failure is replied. False when any step failed
// (an elevation refused, a node, uninstaller or package not removed).
bool uninstallDrivers(LocalApplication& app);

// The uninstall command lines of the machine's registry key (below HKEY_LOCAL_MACHINE) and its
// subkeys whose display name names one of the drivers, appended in the order found.
void findUninstallStrings(LocalApplication& app, const wxString& keyPath, std::vector<wxString>& list);

// The published name ("oem12.inf") of the drivers' package in the store tool's listing: the
// last "oem" at or before the first mention of the provider, up to the next ".inf" (the
// listing lower-cased). Empty when the listing has none.
std::string findPublishedPackage(const std::string& listing);

// Writes the driver set's files into the temporary folder (USB 2: and runs the self-extractor
// into its folder "twdrivers"). 0 or a Windows error.
uint32_t extractDriverFiles(bool usb3Mode);

// Creates or overwrites a file of the temporary folder with the data. 0 or the file's error.
uint32_t writeTempDriverFile(const wxString& name, const void* data, size_t length);

// Starts this program again elevated with `option` ("-d") and waits for it: 0 when it ran,
// else the start's Windows error (kErrorCancelled when the elevation was refused). From an
// instance that runs elevated already it starts nothing and returns kErrorAccessDenied with
// *refusedInChain set. *exitCode, when given, takes the exit code of the instance that ran.
uint32_t relaunchElevated(const char* option, bool* refusedInChain, uint32_t* exitCode = nullptr);

// "mm/dd/yyyy" -> file time of its midnight, none (with a log line) for a refused date.
std::optional<uint64_t> wxStringDateToFILETIME(const wxString& date);

// The installer's 32-bit exit code decoded: the result (0 success, else a Windows error)
// and the reply to write first, empty when none.
struct InstallerOutcome {
    uint32_t result = 0;
    wxString reply;
};
InstallerOutcome decodeDpinstExitCode(uint32_t exitCode);

}  // namespace driverinstall

// The driver package "twdrivers.exe" as the build embedded it.
std::span<const unsigned char> driverPackageData();
