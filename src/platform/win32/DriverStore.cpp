/*
 * Keeps driver packages on disk, each in a folder under FileRepository and listed in index.conf,
 * with the same list in memory as packages_. The constructor reads nothing, so load has to run
 * before a change, or the next saved index would lack the earlier packages. addPackage and
 * removePackage change the list, save the index and take the change back when saving fails.
 * compatibleDrivers matches a node's ids with the models of the packages and sorts the results.
 * Pointers handed out belong to the store and end when load or removePackage drops their package.
 */
#include "platform/win32/DriverStore.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/win32/MachineFolder.h"
#include "platform/win32/WinError.h"

namespace platform {
namespace {

bool readWhole(const std::string& path, std::string* data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *data = text.str();
    // An empty file counts as read: inserting nothing sets the fail state of the string stream,
    // not that of the file.
    return !in.bad();
}

bool writeWhole(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes what is still buffered, so a full disk shows in the state tested next. A
    // file that could not be opened ends as false here too.
    out.close();
    return static_cast<bool>(out);
}

// Takes the hash so far and returns the new one, so that calls can be chained over several pieces.
// The bytes are read as unsigned, or those above 0x7f would be sign-extended and change the upper
// bits.
uint64_t fnv1a(uint64_t hash, const std::string& data)
{
    for (unsigned char c : data) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool equalIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A file name that stays inside its folder.
bool plainFileName(const std::string& name)
{
    // Tab and newline are refused as well because they separate the fields and lines of the index.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\\n\t") == std::string::npos;
}

}  // namespace

DriverStore::DriverStore(std::string folder) : folder_(std::move(folder)) {}

void DriverStore::load(std::vector<std::string>* problems)
{
    packages_.clear();
    // A missing index reads as one without lines: the store is empty and no problem is reported.
    std::ifstream in(folder_ + "/index.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        auto package = std::make_unique<StoredPackage>();
        std::string subfolder;
        if (!std::getline(fields, package->publishedName, '\t') || !std::getline(fields, package->originalName, '\t') ||
            !std::getline(fields, subfolder, '\t') || !std::getline(fields, package->digest) ||
            !plainFileName(subfolder)) {
            // Blank lines are skipped silently, others are reported when the caller wants to know.
            // In both cases loading goes on with the next line.
            if (!line.empty() && problems) problems->push_back("a malformed store index line: " + line);
            continue;
        }
        package->folder = folder_ + "/FileRepository/" + subfolder;
        std::string text, why;
        if (!readWhole(package->folder + "/" + package->originalName, &text) || !parseInf(text, &package->inf, &why)) {
            if (problems) problems->push_back(package->publishedName + " cannot be read: " + why);
            continue;
        }
        packages_.push_back(std::move(package));
    }
}

bool DriverStore::saveIndex() const
{
    std::string text;
    for (const auto& p : packages_) {
        // Only the last part of the folder is written and load puts the store's folder in front
        // again, so the index does not depend on where the store lies.
        text += p->publishedName + "\t" + p->originalName + "\t" + p->folder.substr(p->folder.rfind('/') + 1) + "\t" +
                p->digest + "\n";
    }
    const std::string path = folder_ + "/index.conf";
    // The rename happens only after a complete write, so a failed write leaves the present index
    // as it was.
    return writeWhole(path + ".new", text) && std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

uint32_t DriverStore::addPackage(const std::string& infPath, std::string* publishedName, bool* existing,
                                 std::string* why)
{
    *existing = false;
    std::string text;
    if (!readWhole(infPath, &text)) {
        *why = "cannot read " + infPath;
        return kErrorFileNotFound;
    }
    auto package = std::make_unique<StoredPackage>();
    if (!parseInf(text, &package->inf, why)) {
        *why = infPath + ": " + *why;
        return kErrorInvalidData;
    }
    const size_t slash = infPath.rfind('/');
    // "pkg/a.inf" gives the source "pkg" and the name "a.inf"; a path without a slash is taken
    // from the current folder.
    const std::string source = slash == std::string::npos ? "." : infPath.substr(0, slash);
    package->originalName = slash == std::string::npos ? infPath : infPath.substr(slash + 1);
    if (!plainFileName(package->originalName)) {
        *why = "not an INF file name: " + package->originalName;
        return kErrorInvalidName;
    }

    // All files are read into memory before the store is touched, so a package with a missing
    // binary or a bad name leaves nothing behind.
    std::vector<std::pair<std::string, std::string>> files{{package->originalName, text}};
    std::vector<std::string> names;
    if (!package->inf.catalogFile.empty()) names.push_back(package->inf.catalogFile);
    for (const InfService& service : package->inf.services) names.push_back(service.binaryName);
    // The digest covers the INF text, then the name and content of each further file found. The
    // INF's own name is not part of it, which is why the search for an existing package compares
    // that as well.
    uint64_t hash = fnv1a(0xcbf29ce484222325ull, text);
    for (const std::string& name : names) {
        if (!plainFileName(name)) {
            *why = "not a file name of the package: " + name;
            return kErrorInvalidName;
        }
        std::string data;
        if (!readWhole(source + "/" + name, &data)) {
            // A package may come without its catalogue; a missing driver binary spoils it.
            if (name == package->inf.catalogFile) continue;
            *why = "the package lacks " + name;
            return kErrorFileNotFound;
        }
        hash = fnv1a(fnv1a(hash, name), data);
        files.emplace_back(name, std::move(data));
    }
    // Sixteen hex digits and the terminating zero.
    char digest[17];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(hash));
    package->digest = digest;
    for (const auto& p : packages_) {
        if (p->digest == package->digest && equalIgnoringCase(p->originalName, package->originalName)) {
            *publishedName = p->publishedName;
            *existing = true;
            return 0;
        }
    }

    std::string lowered = package->originalName;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    package->folder = folder_ + "/FileRepository/" + lowered + "_" + package->digest;
    if (!ensureDirectory(package->folder)) {
        *why = "cannot create " + package->folder;
        return kErrorAccessDenied;
    }
    // The files are written before the index is saved, so the index does not list a package whose
    // files could not be written.
    for (const auto& [name, data] : files) {
        if (!writeWhole(package->folder + "/" + name, data)) {
            *why = "cannot write " + package->folder + "/" + name;
            return kErrorAccessDenied;
        }
    }
    // Takes the lowest free number: with oem0.inf and oem2.inf present it is oem1.inf. The number
    // of a removed package is thus used again.
    for (unsigned n = 0;; ++n) {
        std::string name = "oem" + std::to_string(n) + ".inf";
        if (!find(name)) {
            package->publishedName = name;
            break;
        }
    }
    *publishedName = package->publishedName;
    packages_.push_back(std::move(package));
    if (!saveIndex()) {
        // Takes the package out again, so that memory and index keep agreeing.
        packages_.pop_back();
        *why = "cannot write the store index";
        return kErrorAccessDenied;
    }
    return 0;
}

uint32_t DriverStore::removePackage(const std::string& publishedName, std::string* why)
{
    auto it = std::find_if(packages_.begin(), packages_.end(),
                           [&](const auto& p) { return equalIgnoringCase(p->publishedName, publishedName); });
    if (it == packages_.end()) {
        *why = "no published package " + publishedName;
        return kErrorFileNotFound;
    }
    // The place is kept as a number because erase invalidates the iterator. A package that is put
    // back must return to its old position, since the order decides between equal drivers.
    const auto place = it - packages_.begin();
    std::unique_ptr<StoredPackage> removed = std::move(*it);
    packages_.erase(it);
    // The index is saved before the folder is deleted: if saving fails, the files are still there
    // for the package that is put back.
    if (!saveIndex()) {
        packages_.insert(packages_.begin() + place, std::move(removed));
        *why = "cannot write the store index";
        return kErrorAccessDenied;
    }
    // The folder is one the store made under its repository (load refuses any other); a link
    // inside it goes as a link, never what it points to.
    const std::string repository = folder_ + "/FileRepository/";
    if (removed->folder.compare(0, repository.size(), repository) == 0 &&
        plainFileName(removed->folder.substr(repository.size()))) {
        // A file that cannot be deleted does not fail the call, as the index no longer lists the
        // package.
        std::error_code ignored;
        std::filesystem::remove_all(removed->folder, ignored);
    }
    return 0;
}

std::vector<const StoredPackage*> DriverStore::packages() const
{
    std::vector<const StoredPackage*> all;
    for (const auto& p : packages_) all.push_back(p.get());
    return all;
}

const StoredPackage* DriverStore::find(const std::string& publishedName) const
{
    for (const auto& p : packages_) {
        if (equalIgnoringCase(p->publishedName, publishedName)) return p.get();
    }
    return nullptr;
}

// A lower rank wins whatever the date; at equal rank the later date wins, then the higher version.
// Two equal drivers give false both ways, which the sort requires of its comparison.
bool ranksAbove(const DriverMatch& better, const DriverMatch& kept)
{
    if (better.rank != kept.rank) return better.rank < kept.rank;
    const InfFile& a = better.package->inf;
    const InfFile& b = kept.package->inf;
    if (a.driverDate != b.driverDate) return a.driverDate > b.driverDate;
    return a.driverVersion > b.driverVersion;
}

// Gives at most one match per package, the one with its lowest rank; packages without a match are
// left out.
std::vector<DriverMatch> DriverStore::compatibleDrivers(const std::vector<std::string>& hardwareIds,
                                                        const std::vector<std::string>& compatibleIds) const
{
    std::vector<DriverMatch> matches;
    for (const auto& package : packages_) {
        DriverMatch best;
        for (const InfModel& model : package->inf.models) {
            for (const std::string& id : model.deviceIds) {
                for (size_t list = 0; list < 2; ++list) {
                    const auto& ids = list == 0 ? hardwareIds : compatibleIds;
                    for (size_t i = 0; i < ids.size(); ++i) {
                        if (!equalIgnoringCase(ids[i], id)) continue;
                        // The rank is the position in the node's own lists: the second hardware id
                        // gives 1, the first compatible id 0x1000. Hardware ids therefore rank
                        // before compatible ones as long as a node has no more than 0x1000 of
                        // them.
                        unsigned rank = static_cast<unsigned>(list * 0x1000 + i);
                        // On equal rank the model found first stays. The match points into the
                        // package's own INF data, so it is valid only while the package is.
                        if (!best.package || rank < best.rank) best = {package.get(), &model, rank};
                    }
                }
            }
        }
        if (best.package) matches.push_back(best);
    }
    // Stable: of two equal packages the one added first stays first.
    std::stable_sort(matches.begin(), matches.end(), ranksAbove);
    return matches;
}

std::string DriverStore::binaryPath(const StoredPackage& package, const InfService& service)
{
    return package.folder + "/" + service.binaryName;
}

}  // namespace platform
