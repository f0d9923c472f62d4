#include "core/SharedHelpers.h"

#include "core/ComPortAddedPayload.h"
#include "core/ThreadEventBus.h"

#include "platform/win32/DeviceTree.h"
#include "platform/win32/UserAccount.h"

#include <wx/utils.h>

#include <limits>
#include <mutex>
#include <tuple>

namespace {

bool isWhiteSpace(wxUniChar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

wxString trimmed(const wxString& text)
{
    size_t begin = 0;
    size_t end = text.length();
    while (begin < end && isWhiteSpace(text[begin])) ++begin;
    while (end > begin && isWhiteSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The decimal number at the start of `text`, after optional white space and sign; reading
// stops at the first non-digit. Nothing when there are no digits; a value beyond 64 bits
// saturates.
std::optional<int64_t> leadingNumber(const wxString& text)
{
    size_t at = 0;
    while (at < text.length() && isWhiteSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.length() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const size_t digitsStart = at;
    int64_t value = 0;
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 10 - 1;
    for (; at < text.length() && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (value < limit) value = value * 10 + (text[at].GetValue() - '0');
    }
    if (at == digitsStart) return std::nullopt;
    return negative ? -value : value;
}

int32_t readPort(const wxString& portText, int32_t defaultPort)
{
    if (trimmed(portText).empty()) return defaultPort;
    const std::optional<int64_t> number = leadingNumber(portText);
    if (!number || *number < std::numeric_limits<int32_t>::min() || *number > std::numeric_limits<int32_t>::max())
        return 0;
    return static_cast<int32_t>(*number);
}

using VersionFields = std::tuple<int64_t, int64_t, int64_t>;

VersionFields versionFields(const wxString& version)
{
    const size_t first = version.find('.');
    if (first == wxString::npos) {
        const int64_t all = leadingNumber(version).value_or(0);
        return {all, all, all};
    }
    const size_t last = version.rfind('.');
    const wxString major = version.substr(0, first);
    const wxString minor = first == last ? version.substr(first + 1) : version.substr(first + 1, last - first - 1);
    const wxString revision = version.substr(last + 1);
    return {leadingNumber(major).value_or(0), leadingNumber(minor).value_or(0), leadingNumber(revision).value_or(0)};
}

// The framework reads the user database through calls that share one static buffer, and
// connect threads ask for the user name concurrently.
std::mutex frameworkUserMutex;

// Bounds the walk up the device tree, so that a damaged tree cannot hold the event loop.
constexpr int kMaxTreeDepth = 256;
// A port name is read into a buffer of 1024 characters with its terminating zero.
constexpr size_t kMaxPortNameChars = 1023;

}  // namespace

void parseHostPort(const wxString& text, int32_t defaultPort, wxString& host, int32_t& port)
{
    const wxString t = trimmed(text);
    host = t;
    port = defaultPort;

    const size_t bracket = t.find(']');
    const size_t colon = t.rfind(':');
    if (bracket != wxString::npos) {
        // "[address]:port": only a ":" after the brackets starts the port.
        if (colon != wxString::npos && colon > bracket) {
            host = t.substr(0, colon);
            port = readPort(t.substr(colon + 1), defaultPort);
        }
        return;
    }
    if (colon == wxString::npos || t.find(':') != colon) return;  // no port, or a bare IPv6 address
    host = t.substr(0, colon);
    port = readPort(t.substr(colon + 1), defaultPort);
}

bool versionLessThan(const wxString& a, const wxString& b) { return versionFields(a) < versionFields(b); }

wxString getUserFullName()
{
    wxString login;
    {
        std::lock_guard<std::mutex> lock(frameworkUserMutex);
        login = wxGetUserId();
    }
    return getUserFullName(login);
}

wxString getUserFullName(const wxString& loginName)
{
    const std::optional<std::string> fullName = platform::accountFullName(loginName.utf8_string());
    wxString name;
    if (fullName) {
        name = wxString::FromUTF8(*fullName);
    } else {
        std::lock_guard<std::mutex> lock(frameworkUserMutex);
        name = wxGetUserName();
    }
    return name + " (" + loginName + ")";
}

std::optional<std::size_t> matchHardwareId(std::string_view text)
{
    static constexpr std::string_view kController = "twusb3hc";
    for (size_t at = 0; at < text.size() && text[at] != '\0'; ++at) {
        size_t matched = 0;
        while (matched < kController.size() && at + matched < text.size()) {
            const char c = text[at + matched];
            const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (lower != kController[matched]) break;
            ++matched;
        }
        if (matched == kController.size()) return at;
    }
    return std::nullopt;
}

void checkComPortAdded(const platform::DeviceNotification& header, platform::DeviceTree* tree,
                       const ComPortAddedPoster& post)
{
    if (header.type != platform::DeviceNotificationType::DeviceInterface || tree == nullptr) return;

    const std::optional<std::string> instanceId = tree->interfaceInstanceId(header.interfaceName);
    if (!instanceId) return;
    const std::optional<platform::DeviceTree::Node> node = tree->locateNode(*instanceId);
    if (!node) return;
    // Only a COM port carries a port name in its hardware key.
    std::optional<std::string> portValue = tree->hardwareKeyValue(*node, "PortName");
    if (!portValue) return;
    const std::string portBytes = portValue->substr(0, portValue->find('\0'));
    const wxString portName = wxString::FromUTF8(portBytes).substr(0, kMaxPortNameChars);
    const std::optional<uint32_t> address = tree->busAddress(*node);
    if (!address) return;

    std::optional<platform::DeviceTree::Node> ancestor = tree->parent(*node);
    for (int depth = 0; ancestor && depth < kMaxTreeDepth; ++depth, ancestor = tree->parent(*ancestor)) {
        const std::optional<std::vector<std::string>> ids = tree->hardwareIds(*ancestor);
        if (!ids || ids->empty()) continue;
        // The id list is searched as one zero-separated text: only its first entry counts.
        if (matchHardwareId(ids->front())) {
            if (post) post(portName, static_cast<uint16_t>(*address & 0xFFFF));
            return;
        }
    }
}

void checkComPortAdded(const platform::DeviceNotification& header, platform::DeviceTree* tree)
{
    checkComPortAdded(header, tree, [](const wxString& portName, uint16_t address) {
        ThreadEventBus::postPayload(EVT_COM_PORT_ADDED, ComPortAddedPayload(portName, address));
    });
}

bool isUsableHostPort(const wxString& host, int32_t port)
{
    return !host.empty() && host.Find(',') == wxNOT_FOUND && port >= 1 && port <= 65535;
}

bool isRelayShortAddress(const wxString& text)
{
    return text.length() >= 21 && text.length() <= 29 && text.Find(':') == wxNOT_FOUND &&
           text.Find('.') == wxNOT_FOUND && text.Freq('-') == 1;
}
