#pragma once

#include <wx/object.h>
#include <cstdint>

// The server's encrypted answer to an administration request.
// data is a block of length bytes that this object owns; every copy owns its own block.
class RemoteExecResponse : public wxObject {
public:
    RemoteExecResponse() = default;
    RemoteExecResponse(const RemoteExecResponse& other);
    RemoteExecResponse& operator=(const RemoteExecResponse& other);
    ~RemoteExecResponse() override;

    // Replaces data by a copy of length bytes of bytes.
    void assign(const void* bytes, uint32_t length);

    uint8_t* data = nullptr;  // the server's encrypted answer, copied whole from the message
    uint32_t length = 0;
    uint16_t connectionId = 0;  // the connection it came on
};
