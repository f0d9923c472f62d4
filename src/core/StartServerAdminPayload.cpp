/*
 * Gives every payload its own heap block, so copies can be destroyed independently. Copying and
 * assign set length together with data, and length becomes 0 whenever data ends up null.
 */
#include "core/StartServerAdminPayload.h"

#include "core/PayloadBytes.h"

// data is declared before length, so it is already set when length tests it.
StartServerAdminPayload::StartServerAdminPayload(const StartServerAdminPayload& other)
    : wxObject(other),
      data(PayloadBytes::duplicate(other.data, other.length)),
      length(data ? other.length : 0),
      connectionId(other.connectionId),
      serverName(other.serverName)
{
}

StartServerAdminPayload& StartServerAdminPayload::operator=(const StartServerAdminPayload& other)
{
    // Self-assignment is skipped so that the block is never replaced from itself.
    if (this != &other) {
        assign(other.data, other.length);
        connectionId = other.connectionId;
        serverName = other.serverName;
    }
    return *this;
}

StartServerAdminPayload::~StartServerAdminPayload()
{
    delete[] data;
}

void StartServerAdminPayload::assign(const void* bytes, uint32_t length)
{
    PayloadBytes::replace(data, bytes, length);
    // The parameter hides the member, hence this->.
    this->length = data ? length : 0;
}
