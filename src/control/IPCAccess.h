#pragma once

#include <wx/string.h>

// Which pipe requests only a privileged peer may make: those that would let a peer run
// programs as this process's user or change whom the program trusts. A privileged peer is
// root or the user this process runs as; the pipe itself already refuses anyone who is
// neither of them nor a member of the pipe group.

// True for root and for this process's own user; false for any other or an unknown (-1) uid.
bool isPrivilegedPeer(int uid);

// A configuration key as the configuration file resolves it: relative to the root, "." and
// empty parts dropped, ".." going up, each part trimmed, in lower case (the file compares
// names without regard to case). "/General/../Events/x" gives "/events/x".
wxString canonicalConfigKey(const wxString& key);

// Writing these keys needs a privileged peer: the event hooks (commands the program runs),
// the TLS trust and certificate settings, the ports on which manual hubs are reached over TLS
// (taken off the list, a hub is reached in plain TCP and taken without any certificate), and
// every key whose reading needs one.
bool isPrivilegedWriteKey(const wxString& key);
// Reading these keys needs a privileged peer: the saved device passwords.
bool isPrivilegedReadKey(const wxString& key);
// A custom device event that stores an event hook ("ONCLIENT...", in any case).
bool isHookStoringCustomEvent(const wxString& text);
// A typed custom command for the kernel driver ("DRIVER,...", in any case): it starts the
// driver bridge when there is none and reaches the driver as this process.
bool isDriverCustomCommand(const wxString& text);
