#pragma once

#include "connection/ReverseLookupService.h"

// The listener for servers that connect to us over TLS, on "/General/SSLReverseLookupPort".
// The transport of an accepted connection sets up TLS at once, on the listener's thread, with
// this program as the TLS client; connections that arrive meanwhile wait in the backlog.
class SSLReverseLookupService : public ReverseLookupService {
public:
    explicit SSLReverseLookupService(Application* app);
};
