/*
 * Gives each request its own heap block: copying duplicates the bytes, and the destructor frees
 * them.
 */
#include "core/EncryptedRequest.h"

#include "core/PayloadBytes.h"

// Members initialise in declaration order, so data is set before length tests it; a null block
// gets length 0.
EncryptedRequest::EncryptedRequest(const EncryptedRequest& other)
    : wxObject(other),
      data(PayloadBytes::duplicate(other.data, other.length)),
      length(data ? other.length : 0),
      connectionId(other.connectionId)
{
}

EncryptedRequest& EncryptedRequest::operator=(const EncryptedRequest& other)
{
    if (this != &other) {
        assign(other.data, other.length);
        connectionId = other.connectionId;
    }
    return *this;
}

EncryptedRequest::~EncryptedRequest()
{
    delete[] data;
}

void EncryptedRequest::assign(const void* bytes, uint32_t length)
{
    PayloadBytes::replace(data, bytes, length);
    this->length = data ? length : 0;
}
