// Feeds arbitrary text to the INF reader, as a driver package handed to the driver store would
// be. A text it accepts must describe a usable package: a valid date and version, models with
// device ids, services with a plain binary file name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/win32/InfFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    platform::InfFile inf;
    std::string error;
    if (!platform::parseInf(text, &inf, &error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (!platform::infDateToFileTime(inf.driverVer.substr(0, inf.driverVer.find(',')))) std::abort();
    for (const platform::InfModel& model : inf.models) {
        if (model.deviceIds.empty() || model.installSection.empty()) std::abort();
    }
    for (const platform::InfService& service : inf.services) {
        if (service.binaryName.empty() || service.binaryName.find_first_of("/\\") != std::string::npos) std::abort();
    }
    return 0;
}
