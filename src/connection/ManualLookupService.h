#pragma once

#include "connection/LookupService.h"

// The servers entered by hand: the list "/Settings/ManualHubs" of "host:port" entries,
// reported one second after start, at every start and refresh, and a hub at once when it is
// added. A hub whose port is listed in "/General/SSLPort" is reached over TLS.
class ManualLookupService : public LookupService {
public:
    // Binds the add, delayed-start and remove handlers and starts the delayed-start thread.
    explicit ManualLookupService(Application* app);

    void shutdown() override;
    void start() override;
    void stop() override {}
    void refresh() override;

    void onManualHubAdd(wxThreadEvent& event);
    void onManualHubRemove(wxThreadEvent& event);
    void onDelayedStart(wxThreadEvent& event);

    // Reports every listed hub whose entry reads as host and port.
    void connectListedHubs();

    // Sleeps one second and asks the service of `startId` for its first report (detached; it
    // touches only the bus).
    static void delayedStartThreadRoutine(int startId);

private:
    const int startId_;

    // Makes the transport for one hub and reports it under the given name.
    void reportHub(const wxString& host, long port, const wxString& name);
};

// Whether the port is one of the comma-separated decimal numbers of the text (parts that do
// not read completely as a number are ignored).
bool isSSLPort(long port, const wxString& portList);

// Reads a whole text as a decimal number: optional leading white space, an optional sign,
// digits, and nothing else; false for a value outside 32 bits.
bool readWholeDecimal(const wxString& text, long& value);
