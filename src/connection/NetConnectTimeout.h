#pragma once

#include <mbedtls/net_sockets.h>

#include <cstdint>

// Connects the TLS library's network context to host:port (decimal text) like the library's
// own mbedtls_net_connect, but waits at most timeoutMs for each connection attempt (0 waits
// without limit). proto is MBEDTLS_NET_PROTO_TCP or MBEDTLS_NET_PROTO_UDP. Returns 0 with
// ctx->fd connected and blocking; MBEDTLS_ERR_NET_UNKNOWN_HOST when the name does not resolve
// or no address was tried; MBEDTLS_ERR_NET_SOCKET_FAILED when no socket could be made;
// MBEDTLS_ERR_NET_CONNECT_FAILED when an attempt was refused or ran out of time (a timeout ends
// the whole connect, unlike a refusal, which goes on to the next address); -1 when the wait
// itself failed, with the socket left in the context for the caller to free.
int mbedtls_net_connect_timeout(mbedtls_net_context* ctx, const char* host, const char* port, int proto,
                                uint32_t timeoutMs);
