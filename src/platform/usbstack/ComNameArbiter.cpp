/*
 * Gives each serial device a COM port name that stays the same across calls. A bitmap in the
 * registry, shared by all devices, marks the numbers in use, and each device's own parameters key
 * keeps its name. A name already kept there wins; otherwise the lowest free number is taken, and
 * both places are then written under one lock.
 */
#include "platform/usbstack/ComNameArbiter.h"

#include <cstring>
#include <mutex>

#include "platform/kernel/KernelLog.h"
#include "platform/kernel/KernelRegistry.h"

using namespace kernel;

namespace usbstack {

namespace {

const KString kArbiterKeyPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";
const KString kComDbValue = u"ComDB";
const KString kPortNameValue = u"PortName";

// The bitmap's reads and writes and the devices' names change together.
std::mutex arbiterMutex;

// The data includes the terminating NUL: "COM3" is stored as 5 units, 10 bytes.
RegistryValue stringValue(const KString& text)
{
    RegistryValue value;
    value.type = RegistryValueType::String;
    value.data.resize((text.size() + 1) * sizeof(char16_t));
    std::memcpy(value.data.data(), text.c_str(), value.data.size());
    return value;
}

// The text ends at the first NUL, and an odd last byte is dropped. A value of another type gives
// an empty text, which portNumberOf turns into 0.
KString textOf(const RegistryValue& value)
{
    if (value.type != RegistryValueType::String) return KString();
    KString text(value.data.size() / sizeof(char16_t), u'\0');
    std::memcpy(text.data(), value.data.data(), text.size() * sizeof(char16_t));
    if (size_t end = text.find(u'\0'); end != KString::npos) text.resize(end);
    return text;
}

}  // namespace

// Returns 0 for anything that is not a port name, including "COM0" and "COM07", whose leading zero
// is refused. At most three digits get through, so the sum cannot overflow.
unsigned ComNameArbiter::portNumberOf(const KString& name)
{
    if (name.size() < 4 || name.size() > 6 || !equalsIgnoringCase(name.substr(0, 3), u"COM") || name[3] == u'0') {
        return 0;
    }
    unsigned number = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < u'0' || name[i] > u'9') return 0;
        number = number * 10 + static_cast<unsigned>(name[i] - u'0');
    }
    return number <= kMaxPortNumber ? number : 0;
}

KString ComNameArbiter::portNameFor(const KString& instancePath)
{
    std::lock_guard<std::mutex> lock(arbiterMutex);
    KernelRegistry& registry = KernelRegistry::instance();
    std::unique_ptr<RegistryKey> arbiter, device;
    if (!ntSuccess(registry.createKey(kArbiterKeyPath, &arbiter)) ||
        !ntSuccess(registry.createKey(deviceParametersKeyPath(instancePath), &device))) {
        kernelPrint("serial: cannot open the port keys of %s", toUtf8(instancePath).c_str());
        return KString();
    }
    RegistryValue bitmap;
    // A missing or wrongly typed bitmap counts as one with no number taken.
    if (!ntSuccess(arbiter->queryValue(kComDbValue, &bitmap)) || bitmap.type != RegistryValueType::Binary) {
        bitmap = RegistryValue{RegistryValueType::Binary, {}};
    }
    // A stored map that is too short is padded with zeros, which read as free numbers.
    bitmap.data.resize(kMaxPortNumber / 8, 0);
    RegistryValue kept;
    unsigned number = 0;
    if (ntSuccess(device->queryValue(kPortNameValue, &kept))) number = portNumberOf(textOf(kept));
    if (number == 0) {
        for (unsigned n = 1; n <= kMaxPortNumber && number == 0; ++n) {
            // Number n has bit (n - 1) % 8 of byte (n - 1) / 8, so COM10 is bit 1 of byte 1.
            if (!(bitmap.data[(n - 1) / 8] & (1u << ((n - 1) % 8)))) number = n;
        }
        if (number == 0) {
            kernelPrint("serial: every COM port number is taken; %s gets none", toUtf8(instancePath).c_str());
            return KString();
        }
    }
    const KString name = u"COM" + toKString(std::to_string(number));
    // A kept name is reserved again, should the bitmap have lost it.
    bitmap.data[(number - 1) / 8] |= static_cast<uint8_t>(1u << ((number - 1) % 8));
    // The bitmap goes first: if writing the name then fails, the number stays reserved and is not
    // handed to another device.
    if (!ntSuccess(arbiter->setValue(kComDbValue, bitmap)) ||
        !ntSuccess(device->setValue(kPortNameValue, stringValue(name)))) {
        kernelPrint("serial: cannot record %s for %s", toUtf8(name).c_str(), toUtf8(instancePath).c_str());
        return KString();
    }
    return name;
}

}  // namespace usbstack
