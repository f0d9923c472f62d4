#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Driver package descriptions (INF files), as far as installing a driver needs them: the
// Version section with its DriverVer, the Manufacturer section and its models, the install
// sections' Services sections with the services they add, and Strings. Every other section
// and line is kept as read but means nothing here (co-installers, registry additions,
// security descriptors, framework versions).
namespace platform {

struct InfLine {
    std::string key;                  // empty for a line without "="
    std::vector<std::string> values;  // the comma-separated fields, strings substituted
};

struct InfModel {
    std::string description;
    std::string installSection;         // as the model line names it
    std::vector<std::string> deviceIds;  // hardware and compatible ids the model installs on
};

struct InfService {
    std::string name;
    std::string binaryName;   // the file name of ServiceBinary, without its folder
    uint32_t startType = 3;
    uint32_t errorControl = 1;
    std::string loadOrderGroup;
};

struct InfFile {
    // Sections by lower-cased name, lines in file order.
    std::map<std::string, std::vector<InfLine>> sections;
    std::string signature;
    std::string className;
    std::string classGuid;
    std::string provider;
    std::string catalogFile;
    std::string driverVer;       // "mm/dd/yyyy,a.b.c.d" as written
    uint64_t driverDate = 0;     // file time of the date at midnight
    uint64_t driverVersion = 0;  // a.b.c.d, 16 bits each, a highest
    std::vector<InfModel> models;    // of the x86 decoration, else the undecorated one
    std::vector<InfService> services;  // added by the models' install sections

    const std::vector<InfLine>* section(const std::string& name) const;
};

// Reads an INF text. False with a one-line *error naming the line for anything it cannot use:
// no or a wrong signature, a missing or malformed DriverVer, a model or service section that
// is named but absent, an unknown string token, a service without its binary.
bool parseInf(const std::string& text, InfFile* inf, std::string* error);

// "mm/dd/yyyy" -> the file time (100 ns units since 1601-01-01) of that day at midnight;
// none for a text that is no valid date.
std::optional<uint64_t> infDateToFileTime(const std::string& date);
// "a.b.c.d" -> the 64-bit version; none unless four numbers up to 65535.
std::optional<uint64_t> infVersionToNumber(const std::string& version);

}  // namespace platform
