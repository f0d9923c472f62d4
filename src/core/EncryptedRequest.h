#pragma once

#include <wx/object.h>
#include <cstdint>

// An encrypted request that the server administration window has built.
// data is a block of length bytes that this object owns; every copy owns its own block.
class EncryptedRequest : public wxObject {
public:
    EncryptedRequest() = default;
    EncryptedRequest(const EncryptedRequest& other);
    EncryptedRequest& operator=(const EncryptedRequest& other);
    ~EncryptedRequest() override;

    // Replaces data by a copy of length bytes of bytes.
    void assign(const void* bytes, uint32_t length);

    uint8_t* data = nullptr;  // the encrypted request
    uint32_t length = 0;
    uint16_t connectionId = 0;
};
