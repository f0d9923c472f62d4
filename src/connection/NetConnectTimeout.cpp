/*
 * Resolves a host and tries its addresses in turn with a non-blocking connect, so that each wait
 * can be limited. A refusal moves on to the next address, while a timeout or a failed wait ends
 * the loop; a connected socket is made blocking again before it is handed over.
 */
#include "connection/NetConnectTimeout.h"

#include <algorithm>
#include <climits>

#include "platform/win32/Socket.h"
#include "platform/win32/SystemInfo.h"

namespace {

void dropSocket(mbedtls_net_context* ctx)
{
    // The descriptor is reset after closing, so the context never keeps a handle that is no longer
    // its own.
    platform::closeSocket(ctx->fd);
    ctx->fd = platform::kInvalidSocket;
}

}  // namespace

int mbedtls_net_connect_timeout(mbedtls_net_context* ctx, const char* host, const char* port, int proto,
                                uint32_t timeoutMs)
{
    const int started = platform::startSockets();
    if (started != 0) return started;

    const auto resolved =
        platform::resolveAddresses(host, port, platform::kResolveDefault, proto == MBEDTLS_NET_PROTO_UDP);
    if (resolved.error != 0) return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    // The poll-style wait takes milliseconds; a limit of 0 means none.
    const int waitMs = timeoutMs == 0 ? -1 : static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX));
    // This value is returned unchanged when the address list is empty.
    int ret = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    for (const auto& address : resolved.addresses) {
        ctx->fd = platform::openSocket(address);
        if (ctx->fd == platform::kInvalidSocket) {
            ret = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (!platform::setBlocking(ctx->fd, false)) {
            dropSocket(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            break;
        }
        if (platform::connectSocket(ctx->fd, address) == 0) {
            ret = 0;
            break;
        }
        // "Would block" means the attempt is under way. The error is read before dropSocket, whose
        // close could replace it.
        if (platform::lastSocketError() != platform::kWSAEWOULDBLOCK) {
            dropSocket(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
            continue;
        }
        int ready;
        do {
            // An interrupted wait starts again with the full limit.
            ready = platform::waitWritable(ctx->fd, waitMs);
        } while (ready < 0 && platform::lastSocketError() == platform::kWSAEINTR);
        if (ready < 0) {
            ret = -1;
        } else if (ready == 0) {
            dropSocket(ctx);
            ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
        } else {
            // Writable only says that the attempt has ended; the pending error tells how.
            int pending = 0;
            if (!platform::pendingSocketError(ctx->fd, &pending) || pending == 0) {
                ret = 0;
            } else {
                // Refused there (an IPv6 address first, of a server that listens on IPv4
                // only): the next address may answer, as it does for a refusal at once.
                dropSocket(ctx);
                ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
                continue;
            }
        }
        break;
    }
    // Non-blocking mode served only the timed wait.
    if (ret == 0 && !platform::setBlocking(ctx->fd, true)) {
        dropSocket(ctx);
        ret = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    return ret;
}
