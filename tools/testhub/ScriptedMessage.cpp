/*
 * Turns one send step of a script into a complete message: fields given in the script override
 * defaults, mostly taken from the server model, and the result is laid out by the message
 * builders. The type picks the branch that gathers the values; afterwards addr, hex and plen are
 * applied, in that order, to whatever the branch built. A bad field does not stop the work:
 * building goes on with a fallback while the shared error text holds the complaint, and at the end
 * a text that is not empty discards the message.
 */
#include "ScriptedMessage.h"

#include <cstdlib>

#include "BindRecord.h"
#include "MessageType.h"
#include "ServerMessages.h"

namespace testhub {

namespace {

// Reads the fields of one step, remembering the first bad one.
class Fields {
public:
    // Both arguments are kept by reference, so they must outlive this object, and a failed
    // number() shows up directly in the caller's error.
    Fields(const std::map<std::string, std::string>& fields, std::string& error) : fields_(fields), error_(error) {}

    bool has(const char* key) const { return fields_.count(key) > 0; }
    std::string text(const char* key, const std::string& fallback) const
    {
        auto it = fields_.find(key);
        return it == fields_.end() ? fallback : it->second;
    }
    // A missing key gives the fallback silently; a bad value gives the fallback too but fills
    // error, so callers need no check of their own. Base 0 reads "0x10" as 16 and "010" as 8.
    int64_t number(const char* key, int64_t fallback, int64_t low, int64_t high)
    {
        auto it = fields_.find(key);
        if (it == fields_.end())
            return fallback;
        char* end = nullptr;
        long long value = std::strtoll(it->second.c_str(), &end, 0);
        // The empty text needs its own test: strtoll returns 0 for it and leaves end at the NUL,
        // which would pass as a valid number. A tail as in "12x" leaves end before the NUL and is
        // refused.
        if (it->second.empty() || *end != '\0' || value < low || value > high) {
            if (error_.empty())
                error_ = std::string("bad value for ") + key + ": " + it->second;
            return fallback;
        }
        return value;
    }
    bool flag(const char* key, bool fallback)
    {
        return number(key, fallback ? 1 : 0, 0, 1) != 0;
    }

private:
    const std::map<std::string, std::string>& fields_;
    std::string& error_;
};

constexpr int64_t kU32 = 0xFFFFFFFFll;

}  // namespace

std::optional<HubMessage> buildScriptedMessage(uint8_t type, const std::map<std::string, std::string>& fieldMap,
                                               const ServerModel& model, const SessionUuid& sessionUuid,
                                               std::string& error)
{
    // An empty error means success below, so a text left from an earlier call would reject a good
    // step.
    error.clear();
    Fields f(fieldMap, error);
    const uint32_t address = static_cast<uint32_t>(f.number("addr", 0, 0, kU32));
    HubMessage m;
    switch (type) {
    case MSG_LOGIN_ACK: {
        ServerSettings s = model.settings();
        s.protocolVersion = static_cast<uint8_t>(f.number("version", s.protocolVersion, 0, 255));
        s.name = f.text("name", s.name);
        s.serial = f.text("serial", s.serial);
        s.major = static_cast<uint8_t>(f.number("major", s.major, 0, 255));
        s.minor = static_cast<uint8_t>(f.number("minor", s.minor, 0, 255));
        s.revision = static_cast<uint8_t>(f.number("revision", s.revision, 0, 255));
        s.remoteAdmin = f.flag("remote-admin", s.remoteAdmin);
        s.hostname = f.text("hostname", s.hostname);
        s.interfaceName = f.text("interface", s.interfaceName);
        s.uasp = f.flag("uasp", s.uasp);
        s.loginAckLength = static_cast<uint32_t>(f.number("length", s.loginAckLength, 0, 100000));
        m = buildLoginAck(s, sessionUuid);
        break;
    }
    case MSG_DEVICE_EVENT: {
        std::optional<DeviceView> view = model.view(address);
        DeviceSpec deviceSpec = view ? view->device->deviceSpec() : DeviceSpec{};
        deviceSpec.address = address;
        deviceSpec.vendorId = static_cast<uint16_t>(f.number("vid", deviceSpec.vendorId, 0, 0xFFFF));
        deviceSpec.productId = static_cast<uint16_t>(f.number("pid", deviceSpec.productId, 0, 0xFFFF));
        deviceSpec.vendor = f.text("vendor", deviceSpec.vendor);
        deviceSpec.product = f.text("product", deviceSpec.product);
        deviceSpec.serial = f.text("serial", deviceSpec.serial);
        DeviceView shown = view.value_or(DeviceView{});
        // A new device object carries the overrides; the one the model shares stays as it is.
        shown.device = std::make_shared<SimDevice>(deviceSpec);
        shown.nickname = f.text("nickname", shown.nickname);
        const std::string bound = f.text("bound", shown.binder ? "keep" : "none");
        if (bound == "none") {
            shown.binder.reset();
        } else if (bound == "self" || bound == "other") {
            BinderInfo binder;
            binder.uuid = sessionUuid;
            // Changing one byte is enough for a UUID that surely differs from this session's.
            if (bound == "other")
                binder.uuid[0] ^= 0xFF;
            binder.ipv4 = {127, 0, 0, 1};
            shown.binder = binder;
        } else if (bound != "keep") {
            error = "bound must be self, none or other";
        }
        // Read after bound, because the default follows the resulting binder: bound=self alone
        // gives state 3, bound=none gives 1, and an explicit state wins over both.
        shown.state = static_cast<uint8_t>(f.number("state", shown.binder ? 3 : 1, 0, 255));
        m = buildDeviceEvent(shown, static_cast<uint32_t>(f.number("length", kDeviceEventLength, 0, 100000)));
        break;
    }
    case MSG_DEVICE_BIND: {
        const int32_t result = static_cast<int32_t>(f.number("result", 1, INT32_MIN, INT32_MAX));
        std::shared_ptr<SimDevice> device = model.device(address);
        // With result=1 but no device at the address this still takes the refusal path, since the
        // full record is built from a device.
        if (result == 1 && device)
            m = buildBindAnswer(*device, model.settings().instancePrefix);
        else
            m = buildBindRefusal(address, result);
        break;
    }
    case MSG_DEVICE_UNBIND:
    case MSG_PORT_POWER_ACK:
        m = buildResult(type, address, static_cast<int32_t>(f.number("result", 0, INT32_MIN, INT32_MAX)));
        break;
    case MSG_SERVER_NOTICE:
    case MSG_LIST_REVERSE_CLIENTS_ACK:
    case MSG_LIST_IGNORED_DEVICES_ACK:
        m = buildText(type, f.text("text", ""));
        break;
    case MSG_SERVER_MESSAGE:
        m = buildServerMessage(f.text("text", ""));
        break;
    case MSG_SERVER_CONFIG_CHANGED: {
        ServerSettings s = model.settings();
        s.name = f.text("name", s.name);
        m = buildConfigChanged(s, f.text("text", ""),
                               static_cast<uint32_t>(f.number("length", kConfigChangedLength, 0, 100000)));
        break;
    }
    case MSG_GET_TIME_IN_USE_ACK:
        m = buildTimeInUse(address, static_cast<uint64_t>(f.number("time", 0, 0, INT64_MAX)));
        break;
    default:
        m = HubMessage(type, static_cast<uint32_t>(f.number("length", 0, 0, 1 << 26)));
        break;
    }
    if (f.has("addr"))
        m.setAddress(address);
    if (f.has("hex")) {
        std::vector<uint8_t> payload;
        if (!fromHex(f.text("hex", ""), payload)) {
            error = "hex needs hexadecimal bytes";
        } else {
            // The payload takes the size of the given bytes, so hex replaces what the branch
            // built, whatever its length was.
            m.resizePayload(static_cast<uint32_t>(payload.size()));
            m.setBytes(33, payload);
        }
    }
    // Has to come after the payload has its final size, so that the length stated in the header
    // can differ from it.
    if (f.has("plen"))
        m.setPayloadLengthField(static_cast<uint32_t>(f.number("plen", 0, 0, kU32)));
    if (!error.empty())
        return std::nullopt;
    return m;
}

}  // namespace testhub
