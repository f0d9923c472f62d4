#pragma once

#include <wx/object.h>
#include <wx/string.h>
#include <cstdint>

// The server's encrypted administration bundle.
// data is a block of length bytes that this object owns; every copy owns its own block.
class StartServerAdminPayload : public wxObject {
public:
    StartServerAdminPayload() = default;
    StartServerAdminPayload(const StartServerAdminPayload& other);
    StartServerAdminPayload& operator=(const StartServerAdminPayload& other);
    ~StartServerAdminPayload() override;

    // Replaces data by a copy of length bytes of bytes.
    void assign(const void* bytes, uint32_t length);

    uint8_t* data = nullptr;  // the whole message payload
    uint32_t length = 0;
    uint16_t connectionId = 0;
    wxString serverName;
};
