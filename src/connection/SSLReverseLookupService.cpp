#include "connection/SSLReverseLookupService.h"

namespace {

const ReverseLookupService::Variant kTLSListener = {
    "SSLReverse",
    "SSL Reverse Lookup",
    &ConfigKeys::SSLReverseLookupPort,
    true,
    "Error '%s' trying to getaddrinfo for SSL reverse socket server",
    "Failed to initialize the SSLReverseLookupService due to an error",
    "SSLReverseLookupService listening on port %s %s",
    "Error '%s' getting SSL bound port info",
    "Error %d setting TCP_NODELAY for SSL client, %s",
    "Error %d for SSL reverse socket accept",
    "Error selecting SSL server socket, error",
    "SSLReverseLookupService stopped",
};

}  // namespace

SSLReverseLookupService::SSLReverseLookupService(Application* app) : ReverseLookupService(app, kTLSListener) {}
