/*
 * Copies, replaces and frees an owned byte block, keeping the length at 0 whenever there is no
 * block.
 */
#include "core/RemoteExecResponse.h"

#include "core/PayloadBytes.h"

RemoteExecResponse::RemoteExecResponse(const RemoteExecResponse& other)
    : wxObject(other),
      data(PayloadBytes::duplicate(other.data, other.length)),
      length(data ? other.length : 0),
      connectionId(other.connectionId)
{
}

RemoteExecResponse& RemoteExecResponse::operator=(const RemoteExecResponse& other)
{
    // Self-assignment would pass the object's own block as the source of its replacement.
    if (this != &other) {
        assign(other.data, other.length);
        connectionId = other.connectionId;
    }
    return *this;
}

RemoteExecResponse::~RemoteExecResponse()
{
    delete[] data;
}

void RemoteExecResponse::assign(const void* bytes, uint32_t length)
{
    PayloadBytes::replace(data, bytes, length);
    // Tests the new block, not the requested length.
    this->length = data ? length : 0;
}
