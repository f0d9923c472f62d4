// Feeds arbitrary bytes as the certificate a server presents in the handshake (DER, as the
// handshake carries it) and describes every certificate the library accepts, as the server
// properties and the pipe's GET_SSL_PEER_INFO_STRING do. The description of an accepted
// certificate must be there (never empty, never the error text) and must be one line of
// printable text.
#include <cstdint>
#include <cstdlib>

#include <mbedtls/x509_crt.h>
#include <wx/init.h>

#include "connection/CertificateText.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    wxInitialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    if (mbedtls_x509_crt_parse_der(&chain, data, size) == 0) {
        const wxString text = certificateDetailsText(chain);
        if (text.empty() || text.StartsWith("Error")) std::abort();
        for (wxUniChar c : text)
            if (c.GetValue() < 0x20 || (c.GetValue() >= 0x7f && c.GetValue() <= 0x9f)) std::abort();
    }
    mbedtls_x509_crt_free(&chain);
    return 0;
}
