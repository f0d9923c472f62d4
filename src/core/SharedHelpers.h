#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace platform {
class DeviceTree;
struct DeviceNotification;
}  // namespace platform

// Small stateless helpers that several subsystems share. None of them reports an error:
// malformed input is read as described, and every output is always written.

// Splits what a user typed for a hub or a reverse client into host and port. White space
// around the text is ignored. "host:7575" and "[v6 address]:7575" give the host (brackets
// kept) and the port; "host", "[v6 address]" and a bare IPv6 address (two or more ":") give
// the default port. The port is the decimal number at the start of the port text (after
// optional white space and sign; what follows the digits is ignored) and is not range
// checked, so callers must reject ports outside 1..65535. An empty port text gives the
// default port; a port text without a number, or a number beyond 32 bits, gives 0.
void parseHostPort(const wxString& text, int32_t defaultPort, wxString& host, int32_t& port);

// Whether a host and port can be stored and sent: a port from 1 to 65535 and a non-empty
// host without ',' (which would split the stored lists of "host:port" entries).
bool isUsableHostPort(const wxString& host, int32_t port);

// True when a hub address is a relay's short address: 21 to 29 characters, no ':' and no
// '.', and exactly one '-'.
bool isRelayShortAddress(const wxString& text);

// True when version text a is lower than b. Each text is cut into major (before its first
// "."), minor (between its first and last ".") and revision (after its last "."); a text
// without "." uses all of itself for each, one with a single "." counts as x.y.y. Each field
// is the decimal number at its start (0 when there is none); fields compare as numbers, in
// that order. Equal versions are not lower.
bool versionLessThan(const wxString& a, const wxString& b);

// The user text a connection sends when it logs in: the current account's full name, " (",
// its login name and ")". When the account database does not know the account, the
// framework's user name stands for the full name; an empty full name leaves the text
// beginning with the blank. Safe from any thread.
wxString getUserFullName();
// The same for the account `loginName`.
wxString getUserFullName(const wxString& loginName);

// Where "twusb3hc" begins in the zero-terminated text, compared without regard to letter
// case; nothing when it does not occur before the terminating zero (or the end of the view).
// On a hardware-id list this searches only the first entry.
std::optional<std::size_t> matchHardwareId(std::string_view text);

// Tells the device bridge that a COM port appeared (a COM-port-added event on the bus): its
// name and the low 16 bits of its device's bus address. Must not block.
using ComPortAddedPoster = std::function<void(const wxString& portName, uint16_t address)>;

// For a device-arrival notification: when the new device interface is a COM port whose
// device sits below the USB 3 virtual host controller (an ancestor whose first hardware id
// contains "twusb3hc"), posts it once. Anything else, or any failed query, does nothing.
// `tree` is the machine's device tree, or null when it cannot be reached.
void checkComPortAdded(const platform::DeviceNotification& header, platform::DeviceTree* tree,
                       const ComPortAddedPoster& post);
// The same, posting EVT_COM_PORT_ADDED with a ComPortAddedPayload on the thread-event bus,
// as the main window and the service's control handler do.
void checkComPortAdded(const platform::DeviceNotification& header, platform::DeviceTree* tree);
