#pragma once

#include <cstdint>
#include <string>

#include "connection/LookupService.h"
#include "connection/MDNSPacket.h"

// Finds servers on the local network by multicast DNS: one pass asks for the service type
// ("_qousb._tcp", or "_ssl_qousb._tcp" for servers reached over TLS) on every IPv4 address of
// every adapter that is up, and reports every answer that names an address and a port. A
// pass ends after "/General/BonjourLookupTimeout" one-second waits that brought nothing; a
// refresh starts a new one. Start, stop and refresh run on the event-loop thread.
class LiteLookupService : public LookupService {
public:
    // Starts at once when "/General/AutoFind" is on.
    LiteLookupService(Application* app, const wxString& name, const wxString& description, const wxString& serviceType);
    ~LiteLookupService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    const wxString& serviceType() const { return serviceType_; }
    uint8_t lookupTimeout() const { return lookupTimeout_; }

    // The queries go to 224.0.0.251 on this port.
    static constexpr uint16_t kPort = 5353;
    static constexpr size_t kMaxSockets = 32;

private:
    void queryThreadRoutine();
    // Handles one packet received on the interface numbered scope: reports each server it names.
    void handleAnswer(const uint8_t* packet, size_t length, uint32_t scope);
    // Reports one server when the answer gives it a port and an address.
    void reportAnswer(const mdns::Answer& answer, uint32_t scope);
    // Runs the sockets' wait loop; true when it ran (there were sockets to wait on).
    bool queryOnAdapters();
    void startWorkerLocked();
    void joinWorkerLocked();

    wxString serviceType_;
    uint8_t lookupTimeout_;
    std::string queryName_;  // the name asked for; written and read by the query thread only
};
