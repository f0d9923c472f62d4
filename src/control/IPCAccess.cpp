/*
 * Decides which peers and which configuration keys count as privileged, and recognises two kinds
 * of custom text by their first word. Keys are compared only in canonical form, so different
 * spellings of one path get the same answer.
 */
#include "control/IPCAccess.h"

#include "core/ConfigKeys.h"

#include <unistd.h>
#include <vector>

bool isPrivilegedPeer(int uid)
{
    // The sign is tested before the cast, since uid_t is unsigned on common platforms and -1 would
    // turn into a very large id.
    return uid == 0 || (uid >= 0 && static_cast<uid_t>(uid) == ::geteuid());
}

// "/General/../Events// Foo" becomes "/events/foo": ".." removes "general", the empty part is
// dropped, and the rest is trimmed and lowercased. A ".." at the root has no effect, and a key
// with no parts left gives "/".
wxString canonicalConfigKey(const wxString& key)
{
    std::vector<wxString> parts;
    wxString part;
    auto flush = [&] {
        part.Trim(true).Trim(false);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part.Lower());
        }
        part.clear();
    };
    for (wxUniChar c : key) {
        if (c == '/')
            flush();
        else
            part += c;
    }
    // The last part has no slash after it and would otherwise be lost.
    flush();
    wxString canonical;
    for (const wxString& p : parts) canonical << "/" << p;
    return canonical.empty() ? wxString("/") : canonical;
}

bool isPrivilegedWriteKey(const wxString& key)
{
    const wxString canonical = canonicalConfigKey(key);
    // The slash in the prefix keeps a sibling such as "/eventslog" out.
    if (canonical == "/events" || canonical.StartsWith("/events/")) return true;
    return canonical == canonicalConfigKey(ConfigKeys::SSLCAFile.path) ||
           canonical == canonicalConfigKey(ConfigKeys::SSLClientCert.path) ||
           canonical == canonicalConfigKey(ConfigKeys::SSLPort.path) || isPrivilegedReadKey(key);
}

bool isPrivilegedReadKey(const wxString& key)
{
    return canonicalConfigKey(key) == canonicalConfigKey(ConfigKeys::PresavedPasswords.path);
}

bool isHookStoringCustomEvent(const wxString& text)
{
    // Trim() changes the string in place, hence the copy. "  onClientStart" matches.
    wxString word(text);
    return word.Trim(false).Upper().StartsWith("ONCLIENT");
}

bool isDriverCustomCommand(const wxString& text)
{
    wxString word(text);
    return word.Trim(false).Upper().StartsWith("DRIVER,");
}
