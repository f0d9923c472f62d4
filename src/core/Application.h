#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// What every part of the program may ask of the application: its settings and two facts
// about server connections. The local core answers from the configuration file; the front
// end of a running service answers by asking the service over the pipe.
//
// Keys are paths of a group and an entry ("/General/AutoFind"), matched without regard to
// letter case. Every operation may be called from any thread. Only the first
// configReadString form tells whether a key exists; every other read takes the value to
// use when the key is missing, and no read ever writes that value back.
class Application : public wxObject {
public:
    Application() = default;
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Writes a text and makes it durable at once. False when the write failed (nothing is
    // flushed then).
    virtual bool configWriteString(const wxString& key, const wxString& value) = 0;
    // Writes "1" or "0" and makes it durable at once.
    virtual bool configWriteBool(const wxString& key, bool value) = 0;
    // Writes a decimal integer; it reaches the file at once only when flush is true, else
    // with the next flush. For values that change often (window geometry).
    virtual bool configWriteInt(const wxString& key, long value, bool flush) = 0;

    // True when the key exists; value then holds it. value is untouched otherwise.
    // Texts come back with environment-variable references expanded.
    virtual bool configReadString(const wxString& key, wxString& value) const = 0;
    // value = the stored text, or fallback when the key is missing; true when found.
    virtual bool configReadString(const wxString& key, wxString& value, const wxString& fallback) const = 0;
    // The stored text, or fallback. Beware: a non-const wxString as second argument picks
    // the first form above.
    virtual wxString configReadString(const wxString& key, const wxString& fallback) const = 0;
    // value = the stored decimal integer, or fallback when missing or not a number.
    virtual bool configReadLong(const wxString& key, long& value, long fallback) const = 0;
    virtual long configReadLong(const wxString& key, long fallback) const = 0;
    // As configReadLong; a stored number outside the range of int reads as fallback.
    virtual int configReadInt(const wxString& key, int fallback) const = 0;
    // The stored decimal integer is true when it is not 0; fallback when missing or not a
    // number.
    virtual bool configReadBool(const wxString& key, bool fallback) const = 0;

    // The numeric address of the server end of a connection; empty for an unknown id.
    virtual wxString getConnectionIPAsString(uint16_t connectionId) const = 0;
    // A description of the server certificate of a TLS connection; empty when the id is
    // unknown or the connection does not use TLS.
    virtual wxString getSSLPeerInfoString(uint16_t connectionId) const = 0;

    // The qualified server name uses the server's name (true) or its serial (false).
    bool qualifyByName = false;
    // The qualified server name carries "|" and the interface name.
    bool qualifyByInterface = false;
    // What every reader of "/General/AutoFind" passes as the value of a missing key: a
    // missing key means auto-find on unless the command line said otherwise.
    bool autoFind = true;
    // Servers found with both an IPv4 and an IPv6 address, and listeners, use IPv6 (-p).
    bool preferIPv6 = false;
    // Start with the main window hidden (-g).
    bool startMinimized = false;
    // This process is the front end of a running service.
    bool attachedToService = false;
    // The service front end asks the service to restart.
    bool restartRequest = false;
    // Saved settings need a restart: the last shutdown step starts the program again.
    bool restartAfterExit = false;
    // The last shutdown step deletes every setting.
    bool deleteConfigOnExit = false;
};
