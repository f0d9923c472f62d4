#include "bridge/DriverInstaller.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include <wx/log.h>
#include <wx/tokenzr.h>

#include "core/LocalApplication.h"
#include "platform/win32/DeviceSetup.h"
#include "platform/win32/InfFile.h"
#include "platform/win32/MachineFolder.h"
#include "platform/win32/MachineRegistry.h"
#include "platform/win32/NamedMutex.h"
#include "platform/win32/ProcessLauncher.h"
#include "platform/win32/WinError.h"

namespace driverinstall {

const char* const kUsb2DriverIdentity = "09/30/2017,21.40.45.937";
const char* const kUsb3DriverIdentity = "11/16/2022,19.15.30.714";

namespace {

constexpr const char* kHcdInterface = "{1E6C3B72-9A4D-4F81-8C25-D07B6E39A4C8}";
constexpr const char* kUsb3HcdInterface = "{A38F5D21-C7E4-4D96-B05A-6F2C81E9D347}";
constexpr const char* kUsbClass = "{36fc9e60-c465-11cf-8056-444553540000}";
constexpr const char* kUsb2RootId = "ROOT\\TWHCD";
constexpr const char* kUsb3RootId = "ROOT\\TWUSB3HC";
// The hardware-id list of a root node is read into a buffer of this size.
constexpr size_t kHardwareIdBuffer = 63;
constexpr const char* kInstallMutex = "TWCLIENT_DRIVER_INSTALL";
const char* const kUsb3Files[] = {"twusb3hc.cat", "twusb3hc.inf", "twusb3hc.sys"};
// The removal reads hardware-id lists of up to this size.
constexpr size_t kRemovalHardwareIdBuffer = 2048;
constexpr const char* kUninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char* const kDisplayNameMarkers[] = {"twhcd", "twhub", "twusb3hc"};
constexpr const char* kPackageMarker = "tarnwell";
// What the registry walk reads of a value, and of a subkey's name.
constexpr size_t kValueNameLimit = 16383;
constexpr size_t kValueDataLimit = 16384;
constexpr size_t kSubkeyNameLimit = 255;
// The registry nests keys no deeper.
constexpr int kKeyDepthLimit = 512;
// An uninstall command line, with " /q", must fit this buffer with its closing NUL.
constexpr size_t kCommandLineBuffer = 32768;

wxString errorText(uint32_t error)
{
    return wxString::FromUTF8(platform::winErrorText(error));
}

// This user's own temporary folder, with the closing separator. A folder that is not the
// user's own is refused, and that is logged: nothing is written into it or run from it.
uint32_t ownTempFolder(std::string* folder)
{
    const uint32_t error = platform::tempDir(folder);
    if (error == platform::kErrorAccessDenied)
        wxLogError(
            "The temporary folder %s is refused: it is not a folder of this user's own that only this user may use",
            wxString::FromUTF8(*folder));
    return error;
}

// A file or folder in the user's own temporary folder; empty when that folder is refused.
std::string tempPath(const std::string& name)
{
    std::string folder;
    return platform::tempDir(&folder) == 0 ? folder + name : std::string();
}

// Removes a file or a folder with everything in it, following no link; 0 also when there
// was nothing, else the Windows error.
uint32_t removeTree(const std::string& path)
{
    if (path.empty()) return platform::kErrorPathNotFound;
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return error ? platform::winErrorFromErrno(error.value()) : 0;
}

// The size a multi-string of these ids takes, with its closing empty string.
size_t multiStringBytes(const std::vector<std::string>& ids)
{
    size_t bytes = 1;
    for (const std::string& id : ids) bytes += id.size() + 1;
    return bytes;
}

// Runs an installer and waits: its exit code in *exitCode, or the Windows error of the start.
// `hidden`: it runs without a window, so what it writes is nobody's.
uint32_t runAndWait(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                    bool elevated, uint32_t* exitCode, bool hidden = false)
{
    platform::LaunchRequest request;
    request.program = program;
    request.args = args;
    request.elevated = elevated;
    request.wait = true;
    request.workingDir = folder;
    request.captureOutput = hidden;
    platform::LaunchResult launched = platform::launchProcess(request);
    if (launched.error != 0) return launched.error;
    if (!launched.exited) return platform::kErrorInvalidHandle;
    *exitCode = launched.exitCode;
    return 0;
}

void walkUninstallKeys(LocalApplication& app, const wxString& keyPath, std::vector<wxString>& list, int depth)
{
    platform::RegistryKeyContents key;
    uint32_t error = platform::machineRegistryReadKey(keyPath.utf8_string(), &key);
    if (error != 0) {
        app.responseOutputter(wxString::Format("Error 0x%08x opening key %s, %s", error, keyPath, errorText(error)));
        return;
    }
    int count = 0;
    wxString uninstall;
    for (const platform::RegistryValue& value : key.values) {
        if (value.name.size() > kValueNameLimit || value.data.size() > kValueDataLimit) continue;
        if (value.type != platform::kRegistryString && value.type != platform::kRegistryExpandString) continue;
        if (value.name == "DisplayName") {
            for (const char* marker : kDisplayNameMarkers) {
                if (value.data.find(marker) != std::string::npos) {
                    ++count;
                    break;
                }
            }
        } else if (value.name == "UninstallString") {
            uninstall = wxString::FromUTF8(value.data);
            ++count;
        }
        if (count == 2) {
            list.push_back(uninstall);
            break;
        }
    }
    if (depth >= kKeyDepthLimit) return;
    for (const std::string& subkey : key.subkeys) {
        if (subkey.size() > kSubkeyNameLimit) continue;
        walkUninstallKeys(app, keyPath + "\\" + wxString::FromUTF8(subkey), list, depth + 1);
    }
}

// The temporary folder as a path of its own, without the closing separator.
std::string tempFolderPath()
{
    std::string folder;
    platform::tempDir(&folder);
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

enum class Removal { Continue, Ended };

// Hands the whole removal to an elevated instance. Ended unless this instance is elevated
// already; `failed` is set when the elevated instance did not run or did not remove it all.
Removal removeElevated(bool& failed, uint32_t* outcome = nullptr)
{
    bool chained = false;
    uint32_t exitCode = 0;
    const uint32_t launched = relaunchElevated("-y", &chained, &exitCode);
    if (outcome) *outcome = launched;
    if (chained) return Removal::Continue;
    if (launched != 0 || exitCode != 0) failed = true;
    return Removal::Ended;
}

// Step 1 of the removal: the first root node of the controller, of either set.
Removal removeRootNode(LocalApplication& app, bool& failed)
{
    std::vector<platform::SetupDevice> devices;
    uint32_t error = platform::setupListDevices({}, &devices);
    if (error != 0) {
        app.responseOutputter(wxString::Format("HCD Remover failed to enumerate (%08x)", error));
        failed = true;
        return Removal::Continue;
    }
    for (const platform::SetupDevice& device : devices) {
        if (device.hardwareIds.empty() || multiStringBytes(device.hardwareIds) > kRemovalHardwareIdBuffer) continue;
        const std::string& first = device.hardwareIds[0];
        if (first != kUsb2RootId && first != kUsb3RootId) continue;
        error = platform::setupRemoveDevice(device.instancePath);
        // The platform finishes a removal at once: it never asks for a restart.
        if (error == platform::kErrorAccessDenied) {
            uint32_t outcome = 0;
            if (removeElevated(failed, &outcome) == Removal::Ended) {
                if (outcome == platform::kErrorCancelled) {
                    app.responseOutputter("Drivers cant be UNinstalled due to Permission being denied via UAC");
                } else if (outcome != 0) {
                    app.responseOutputter(wxString::Format("Error %d calling runas for device removal, %s", outcome,
                                                           errorText(outcome)));
                }
                return Removal::Ended;
            }
        }
        if (error != 0) {
            app.responseOutputter(wxString::Format("Failed to remove Virtual HCD (%08x)", error));
            failed = true;
        }
        break;
    }
    return Removal::Continue;
}

// Step 2: the uninstallers. Ended when an elevated instance took over the whole removal.
Removal runUninstallers(LocalApplication& app, bool& failed)
{
    std::vector<wxString> commandLines;
    findUninstallStrings(app, kUninstallRoot, commandLines);
    for (const wxString& commandLine : commandLines) {
        const std::string text = (commandLine + " /q").utf8_string();
        uint32_t error = platform::kErrorInsufficientBuffer;
        platform::LaunchResult launched;
        std::vector<std::string> args = platform::splitCommandLine(text);
        if (text.size() < kCommandLineBuffer && !args.empty()) {
            platform::LaunchRequest request;
            request.program = args[0];
            request.args.assign(args.begin() + 1, args.end());
            request.wait = true;
            launched = platform::launchProcess(request);
            error = launched.error;
        }
        if (error == 0) {
            if (!launched.exited) {
                const uint32_t waitError = platform::kErrorInvalidHandle;
                app.responseOutputter(
                    wxString::Format("Waiting for uninstall failed, error 0x%08x (%s)", waitError, errorText(waitError)));
                failed = true;
            }
            continue;
        }
        // The elevated instance runs every uninstaller itself: none is run twice.
        if (error == platform::kErrorElevationRequired && removeElevated(failed) == Removal::Ended) return Removal::Ended;
        app.responseOutputter(wxString::Format("Creating uninstall process failed, error 0x%08x (%s)", error, errorText(error)));
        failed = true;
    }
    return Removal::Continue;
}

// Step 3: the published package of the drivers, deleted from the store.
void deletePublishedPackage(LocalApplication& app, bool& failed)
{
    platform::LaunchRequest list;
    list.program = platform::systemProgramPath("pnputil.exe");
    list.args = {"-e"};
    list.wait = true;
    list.captureOutput = true;
    platform::LaunchResult listed = platform::launchProcess(list);
    if (listed.error != 0) {
        app.responseOutputter(
            wxString::Format("Error %d creating process for pnp, %s", listed.error, errorText(listed.error)));
        failed = true;
        return;
    }
    const std::string name = findPublishedPackage(listed.output);
    if (name.empty()) return;

    platform::LaunchRequest remove;
    remove.program = list.program;
    remove.args = {"-d", name};
    remove.elevated = true;
    remove.wait = true;
    // Its window is hidden: what it writes is nobody's.
    remove.captureOutput = true;
    platform::LaunchResult removed = platform::launchProcess(remove);
    uint32_t error = removed.error;
    if (error == platform::kErrorAccessDenied && removeElevated(failed) == Removal::Ended) return;
    if (error != 0) {
        app.responseOutputter(wxString::Format("Error %d starting shellexecute for pnputil, %s", error, errorText(error)));
        failed = true;
    } else if (!removed.exited) {
        failed = true;
        error = platform::kErrorInvalidHandle;
        app.responseOutputter(wxString::Format("Error %d getprocessexitcode for pnp, %s", error, errorText(error)));
    } else if (removed.exitCode != 0) {
        failed = true;
        app.responseOutputter(
            wxString::Format("Error %d calling pnputil, %s", removed.exitCode, errorText(removed.exitCode)));
    }
}

}  // namespace

uint32_t relaunchElevated(const char* option, bool* refusedInChain, uint32_t* exitCode)
{
    if (exitCode) *exitCode = 0;
    // An instance that runs elevated already never starts another: its lack of rights has
    // another cause, and a chain of relaunches would not end.
    *refusedInChain = platform::processIsElevated();
    if (*refusedInChain) return platform::kErrorAccessDenied;
    platform::LaunchRequest request;
    request.program = platform::executablePath();
    request.args = {option};
    request.elevated = true;
    request.wait = true;
    const platform::LaunchResult launched = platform::launchProcess(request);
    if (exitCode && launched.error == 0) *exitCode = launched.exited ? launched.exitCode : 1;
    return launched.error;
}

std::optional<uint64_t> wxStringDateToFILETIME(const wxString& date)
{
    std::optional<uint64_t> fileTime = platform::infDateToFileTime(date.ToStdString());
    if (!fileTime) {
        const uint32_t error = platform::kErrorInvalidParameter;
        wxLogError("SystemTimeToFileTime error,  %s (0x%08x)", errorText(error), error);
    }
    return fileTime;
}

InstallerOutcome decodeDpinstExitCode(uint32_t exitCode)
{
    const unsigned top = exitCode >> 24;
    const unsigned failed = (exitCode >> 16) & 0xFF;
    const unsigned copied = (exitCode >> 8) & 0xFF;
    const unsigned installed = exitCode & 0xFF;
    if (top == 0x40)
        return {platform::kErrorUnknownComponent,
                "Drivers were installed but a reboot is required to complete the installation"};
    if (top == 0x80)
        return {platform::kErrorInvalidData, "Drivers couldnt be installed, check setupapi.dev.log for more information"};
    if (failed != 0)
        return {platform::kErrorUnknownComponent, wxString::Format("%d drivers failed to install, reboot and try again", failed)};
    if (copied != 0) {
        if (copied == 2) return {0, ""};
        return {platform::kErrorUnknownComponent, wxString::Format("Only %d drivers were copied, expected 2, try rebooting", copied)};
    }
    if (installed == 2) return {0, ""};
    return {platform::kErrorUnknownComponent,
            wxString::Format("Only %d drivers were installed, expected 2, try rebooting", installed)};
}

uint32_t writeTempDriverFile(const wxString& name, const void* data, size_t length)
{
    std::string folder;
    if (uint32_t error = ownTempFolder(&folder)) return error;
    const std::string path = folder + name.ToStdString();
    // Whatever had the name goes, and the file is made anew: nothing written here may land in
    // a file, or through a link, that was there before.
    if (uint32_t error = removeTree(path)) return error;
    // Programs of the package must be runnable once written; the temporary folder is the
    // user's own, so nobody else may change what is run from it.
    const mode_t mode = name.Lower().EndsWith(".exe") ? 0755 : 0644;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return platform::winErrorFromErrno(errno);
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    uint32_t error = 0;
    while (done < length) {
        ssize_t n = ::write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? platform::winErrorFromErrno(errno) : platform::kErrorNoSystemResources;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd, mode);
    if (::close(fd) != 0 && error == 0) error = platform::winErrorFromErrno(errno);
    return error;
}

uint32_t extractDriverFiles(bool usb3Mode)
{
    if (usb3Mode) {
        for (const EmbeddedDriverFile& file : usb3DriverFiles()) {
            if (uint32_t error = writeTempDriverFile(file.name, file.data.data(), file.data.size())) return error;
        }
        return 0;
    }
    std::string temp;
    if (uint32_t error = ownTempFolder(&temp)) return error;
    // The extractor makes the folder itself and refuses one that exists: what an earlier
    // extraction left goes first.
    const std::string folder = temp + "twdrivers";
    if (uint32_t error = removeTree(folder)) return error;
    std::span<const unsigned char> package = driverPackageData();
    if (uint32_t error = writeTempDriverFile("twdrivers.exe", package.data(), package.size())) return error;
    const std::string extractor = temp + "twdrivers.exe";
    uint32_t exitCode = 0;
    uint32_t error = runAndWait(extractor, platform::splitCommandLine("/T:\"" + folder + "\" /C"), "", false, &exitCode);
    if (error != 0) return error;
    if (exitCode != 0) return exitCode;
    ::unlink(extractor.c_str());
    ::unlink((folder + "/twenum.exe").c_str());
    return 0;
}

wxString enumerationFailureReply(platform::SetupCreateStep step, uint32_t error)
{
    switch (step) {
        case platform::SetupCreateStep::DeviceList:
            return wxString::Format("Error %d calling SetupDiCreateDeviceInfoList when enumerating, %s", error,
                                    errorText(error));
        case platform::SetupCreateStep::Device: return wxString();
        case platform::SetupCreateStep::HardwareIds:
            return wxString::Format("Error calling SetupDiSetDeviceRegistryProperty when enumerating, %s", errorText(error));
        case platform::SetupCreateStep::ClassInstaller: break;
    }
    return wxString::Format("Error %d calling SetupDiCallClassInstaller when enumerating, %s", error, errorText(error));
}

bool quietExtractAndInstallDrivers(LocalApplication& app)
{
    const bool usb3 = app.windows10;
    const std::string rootId = usb3 ? kUsb3RootId : kUsb2RootId;
    // One installation at a time on the machine: a second one (-d typed while the service
    // installs on its first use) would make a second root node and delete the package files
    // under the first one's installer. It waits, then finds the node and installs over it. An
    // elevated instance started from here takes the lock over.
    std::unique_ptr<platform::NamedMutex> installing = platform::NamedMutex::acquire(kInstallMutex);

    // 1-2. The controller's root node: found, or created.
    std::vector<platform::SetupDevice> roots;
    uint32_t error = platform::setupListDevices({"", kUsbClass, "ROOT"}, &roots);
    bool exists = false;
    if (error != 0) {
        app.responseOutputter(wxString::Format("Error %d calling SetDiGetClassDevs when enumerating, %s", error, errorText(error)));
    } else {
        for (const platform::SetupDevice& device : roots) {
            if (device.hardwareIds.empty() || multiStringBytes(device.hardwareIds) > kHardwareIdBuffer) continue;
            if (device.hardwareIds[0] == rootId) exists = true;
        }
        if (!exists) {
            platform::SetupCreateStep step = platform::SetupCreateStep::ClassInstaller;
            error = platform::setupCreateRootDevice("USB", {rootId}, nullptr, &step);
            if (error != 0 && error != platform::kErrorAccessDenied) {
                const wxString reply = enumerationFailureReply(step, error);
                if (!reply.empty()) app.responseOutputter(reply);
            }
        }
    }
    if (!exists) {
        if (error == platform::kErrorAccessDenied) {
            bool chained = false;
            uint32_t elevatedExit = 0;
            installing.reset();
            uint32_t outcome = relaunchElevated("-d", &chained, &elevatedExit);
            if (chained) {
                wxLogError("Error %d enumerating device/driver, %s", error, errorText(error));
            } else if (outcome == platform::kErrorCancelled) {
                wxLogError("Drivers cant be installed due to Permission being denied via UAC");
            } else if (outcome != 0) {
                wxLogError("Error %d calling runas for client driver enumeration, %s", outcome, errorText(outcome));
            }
            return outcome == 0 && elevatedExit == 0;
        }
        if (error != 0) {
            wxLogError("Error %d enumerating device/driver, %s", error, errorText(error));
            return false;
        }
    }

    // 3. The package into the temporary folder.
    const std::string folder = tempPath("twdrivers");
    auto cleanUp = [&] {
        if (usb3) {
            for (const char* name : kUsb3Files) removeTree(tempPath(name));
        } else {
            removeTree(folder);
        }
    };
    error = extractDriverFiles(usb3);
    if (error != 0) {
        wxLogError("Error %d extracting drivers, %s", error, errorText(error));
        cleanUp();
        return false;
    }

    // 4-5. The installer, elevated.
    uint32_t result = 0;
    uint32_t exitCode = 0;
    if (usb3) {
        result = runAndWait(platform::systemProgramPath("pnputil.exe"),
                            platform::splitCommandLine("-a \"" + tempPath("twusb3hc.inf") + "\" -i"), tempPath(""), true,
                            &exitCode, true);
        if (result == 0) result = exitCode;
    } else {
        result = runAndWait(folder + "/dpinsts.exe", {"/SW"}, folder, true, &exitCode);
        if (result == 0) {
            InstallerOutcome decoded = decodeDpinstExitCode(exitCode);
            if (!decoded.reply.empty()) app.responseOutputter(decoded.reply);
            result = decoded.result;
        }
    }

    // 6. What it came to.
    bool installed = false;
    if (result == 0 || result == platform::kErrorNoMoreItems) {
        installed = true;
    } else if (result == platform::kErrorAccessDenied && !platform::processIsElevated()) {
        bool chained = false;
        uint32_t elevatedExit = 0;
        installing.reset();
        uint32_t outcome = relaunchElevated("-d", &chained, &elevatedExit);
        if (outcome == platform::kErrorCancelled) {
            wxLogError("Drivers cant be installed due to Permission being denied via UAC");
        } else if (outcome != 0) {
            wxLogError("Error %d calling runas for client driver installation, %s", outcome, errorText(outcome));
        }
        installed = outcome == 0 && elevatedExit == 0;
    } else if (result == platform::kErrorCancelled) {
        wxLogError("Drivers cant be installed due to Permission being denied via UAC");
    } else if (result == platform::kErrorSuccessRebootRequired) {
        wxLogError("A reboot is required to finish installing the drivers");
        installed = true;
    } else {
        wxLogError("Error %d installing drivers, %s", result, errorText(result));
    }

    // 7. Clean up.
    cleanUp();
    return installed;
}

bool extractDrivers(LocalApplication& app)
{
    const bool usb3 = app.windows10;
    const wxString folder = wxString::FromUTF8(tempFolderPath());
    const wxString suffix = usb3 ? "" : "/twdrivers";
    uint32_t error = extractDriverFiles(usb3);
    if (error != 0) {
        app.responseOutputter(
            wxString::Format("Error 0x%08x extracting drivers to %s%s, %s", error, folder, suffix, errorText(error)));
        return false;
    }
    app.responseOutputter(wxString::Format("Drivers extracted to %s%s", folder, suffix));
    return true;
}

void findUninstallStrings(LocalApplication& app, const wxString& keyPath, std::vector<wxString>& list)
{
    walkUninstallKeys(app, keyPath, list, 0);
}

std::string findPublishedPackage(const std::string& listing)
{
    std::string text = listing;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t provider = text.find(kPackageMarker);
    if (provider == std::string::npos) return {};
    const size_t oem = text.rfind("oem", provider);
    if (oem == std::string::npos) return {};
    const size_t inf = text.find(".inf", oem);
    if (inf == std::string::npos) return {};
    return text.substr(oem, inf + 4 - oem);
}

bool uninstallDrivers(LocalApplication& app)
{
    bool failed = false;
    if (removeRootNode(app, failed) == Removal::Continue && runUninstallers(app, failed) == Removal::Continue)
        deletePublishedPackage(app, failed);
    return !failed;
}

CheckOutcome checkDrivers(LocalApplication& app, bool usb3Mode)
{
    std::vector<platform::SetupDevice> controllers;
    uint32_t error = platform::setupListDevices({usb3Mode ? kUsb3HcdInterface : kHcdInterface, "", ""}, &controllers);
    if (error != 0) {
        wxLogError("Error enumerating drivers, %s (0x%08x)", errorText(error), error);
        return CheckOutcome::Failed;
    }
    bool found = false;
    uint64_t bestDate = 0, bestVersion = 0;
    std::vector<platform::SetupDriverInfo> drivers;
    if (!controllers.empty() && platform::setupCompatibleDrivers(controllers[0].instancePath, &drivers) == 0) {
        found = true;  // the whole list was read
        for (const platform::SetupDriverInfo& d : drivers) {
            if (d.driverDate > bestDate || (d.driverDate == bestDate && d.driverVersion > bestVersion)) {
                bestDate = d.driverDate;
                bestVersion = d.driverVersion;
            }
        }
    }

    const wxString identity = usb3Mode ? kUsb3DriverIdentity : kUsb2DriverIdentity;
    std::optional<uint64_t> builtInDate = wxStringDateToFILETIME(identity.BeforeFirst(','));
    uint64_t builtInVersion = 0;
    wxStringTokenizer parts(identity.AfterFirst(','), ".");
    while (parts.HasMoreTokens()) {
        unsigned long part = 0;
        parts.GetNextToken().ToULong(&part);
        builtInVersion = (builtInVersion << 16) | (part & 0xFFFF);
    }
    const uint64_t date = builtInDate.value_or(0);

    if (!found) {
        wxLogMessage("No drivers found, they will be installed");
    } else if (date > bestDate || (date == bestDate && builtInVersion > bestVersion)) {
        wxLogMessage("Drivers are old, they will be upgraded");
    } else {
        wxLogMessage("Drivers are up-to-date");
        return CheckOutcome::UpToDate;
    }
    quietExtractAndInstallDrivers(app);
    return CheckOutcome::Installed;
}

}  // namespace driverinstall
