/*
 * Collects what is needed to register a root device, one step at a time, and hands it to
 * setupCreateRootDevice at the end. step_ enforces the order create, createDevice, setHardwareIds,
 * registerDevice; a call out of turn gets kErrorInvalidHandle. Each method checks its input before
 * storing it, so a refused call leaves the object as it was and can be repeated with better
 * values.
 */
#include "platform/win32/DeviceInfoSet.h"

#include <cctype>

#include "platform/win32/DeviceSetup.h"
#include "platform/win32/WinError.h"

namespace platform {
namespace {

// The machine keeps ids shorter than this, without blanks or the list separator.
constexpr size_t kIdLimit = 200;

// The text must have 38 characters, braces included; an x in the shape takes a hex digit of either
// case, and other positions must match exactly.
bool isGuidText(const std::string& text)
{
    static const char kShape[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    if (text.size() != sizeof kShape - 1) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (kShape[i] == 'x' ? !std::isxdigit(static_cast<unsigned char>(text[i])) : text[i] != kShape[i]) return false;
    }
    return true;
}

// The limit is exclusive: 199 characters pass, 200 do not.
bool isValidId(const std::string& id)
{
    return !id.empty() && id.size() < kIdLimit && id.find_first_of(" \t\r\n;") == std::string::npos;
}

}  // namespace

uint32_t DeviceInfoSet::create(const std::string& classGuid)
{
    if (step_ != Step::None) return kErrorInvalidHandle;
    if (!isGuidText(classGuid)) return kErrorInvalidClass;
    classGuid_ = classGuid;
    step_ = Step::Created;
    return 0;
}

uint32_t DeviceInfoSet::createDevice(const std::string& name)
{
    if (step_ != Step::Created) return kErrorInvalidHandle;
    if (!isValidId(name) || name.find_first_of("\\/") != std::string::npos) return kErrorInvalidDevinstName;
    name_ = name;
    step_ = Step::DeviceCreated;
    return 0;
}

// Also accepted after an earlier success, where the new list replaces the old one. Every id is
// checked before the assignment, so one bad id keeps the previous list whole.
uint32_t DeviceInfoSet::setHardwareIds(const std::vector<std::string>& hardwareIds)
{
    if (step_ != Step::DeviceCreated && step_ != Step::IdsSet) return kErrorInvalidHandle;
    if (hardwareIds.empty()) return kErrorInvalidData;
    for (const std::string& id : hardwareIds) {
        if (!isValidId(id)) return kErrorInvalidData;
    }
    hardwareIds_ = hardwareIds;
    step_ = Step::IdsSet;
    return 0;
}

// On failure the step stays at IdsSet, so the caller may try again or set other ids first; after
// success a second call is refused.
uint32_t DeviceInfoSet::registerDevice()
{
    if (step_ != Step::IdsSet) return kErrorInvalidHandle;
    uint32_t error = setupCreateRootDevice(name_, hardwareIds_, &instancePath_);
    if (error == 0) step_ = Step::Registered;
    return error;
}

}  // namespace platform
