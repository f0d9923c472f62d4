#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "FrameCodec.h"
#include "HubScript.h"
#include "ServerAdministration.h"
#include "ServerModel.h"
#include "TlsServerConfig.h"

namespace testhub {

// Everything a test server run is made of.
struct HubOptions {
    ServerSettings settings;
    std::vector<DeviceSpec> devices;
    HubScript script;                 // played by every session from its start
    bool autoAnswer = true;           // the default answers of a normal server
    bool answerPings = true;          // false: pings go unanswered (the client's ping timeout)
    uint32_t pingAckDelayMs = 0;      // answers to pings wait this long
    uint32_t serverPingMs = 0;        // not 0: the server pings the client at this period
    FrameMode frameMode = FrameMode::Auto;
    uint32_t compressionLimit = kDefaultCompressionLimit;
    uint32_t deadlineMs = 60000;      // the run ends by itself after this long
    int maxSessions = 0;              // not 0: the run ends once this many sessions have ended
    std::optional<TlsSettings> tls;   // TLS in the server role on every session
    FILE* logFile = nullptr;          // JSON lines go here too (they are always kept in memory)
    bool printPortLine = false;       // "PORT <n>" on standard output once listening, before any log line
    ServerAdministration administration;  // the bundle, password and reply rules; none by default
};

}  // namespace testhub
