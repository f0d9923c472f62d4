#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/InfFile.h"

// The machine's driver store: the driver packages that were added to it, each an INF with the
// files its services need, copied into a folder of its own and published as "oemN.inf". The
// index ("index.conf" in the store's folder) survives restarts. The store chooses the driver
// of a device node: among the packages whose models name one of the node's ids, the one whose
// id comes first in the node's list (hardware ids before compatible ids), then the later
// date, then the higher version.
//
// Not thread-safe; its owner serialises the calls.
namespace platform {

struct StoredPackage {
    std::string publishedName;  // "oem0.inf"
    std::string originalName;   // "twhcd.inf"
    std::string folder;         // the package's files
    std::string digest;         // of the INF and the services' files, to tell packages apart
    InfFile inf;
};

struct DriverMatch {
    const StoredPackage* package = nullptr;
    const InfModel* model = nullptr;
    unsigned rank = 0;  // the matching id's place: hardware ids from 0, compatible ids from 0x1000
};

class DriverStore {
public:
    explicit DriverStore(std::string folder);

    // Reads the index. A package that can no longer be read is left out, with a line about it
    // in *problems.
    void load(std::vector<std::string>* problems);

    // Adds the package of the INF at infPath: the INF, its catalogue when present and every
    // service's binary, all from the INF's folder. 0 and its published name, with *existing
    // true when the very same package was there already; else a WinError and *why.
    uint32_t addPackage(const std::string& infPath, std::string* publishedName, bool* existing, std::string* why);

    // Deletes a published package: its index line and its folder of the store, nothing else.
    // 0, kErrorFileNotFound for a name the store does not know, else a WinError and *why.
    uint32_t removePackage(const std::string& publishedName, std::string* why);

    std::vector<const StoredPackage*> packages() const;
    const StoredPackage* find(const std::string& publishedName) const;

    // Every package with a model for one of the ids, best first.
    std::vector<DriverMatch> compatibleDrivers(const std::vector<std::string>& hardwareIds,
                                               const std::vector<std::string>& compatibleIds) const;

    // Where a service's binary of a package lies.
    static std::string binaryPath(const StoredPackage& package, const InfService& service);

private:
    bool saveIndex() const;

    std::string folder_;
    std::vector<std::unique_ptr<StoredPackage>> packages_;
};

// Whether `better` ranks above `kept` for one node.
bool ranksAbove(const DriverMatch& better, const DriverMatch& kept);

}  // namespace platform
