#include "connection/CertificateText.h"

#include <mbedtls/x509.h>

#include <string>

#include "connection/ServerText.h"
#include "core/ConnectionState.h"

namespace {

// A certificate is at most a frame of the handshake; its description is a few times that.
constexpr size_t kFirstRoom = 2048;
constexpr size_t kMostRoom = 256 * 1024;

}  // namespace

wxString certificateDetailsText(const mbedtls_x509_crt& certificate)
{
    std::string text;
    int n = MBEDTLS_ERR_X509_BUFFER_TOO_SMALL;
    for (size_t room = kFirstRoom; room <= kMostRoom && n == MBEDTLS_ERR_X509_BUFFER_TOO_SMALL; room *= 2) {
        text.assign(room, '\0');
        n = mbedtls_x509_crt_info(text.data(), text.size(), "", &certificate);
    }
    if (n < 0) return wxString::Format("Error %d getting peer certificate details", n);
    text.resize(static_cast<size_t>(n));
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) c = ' ';
    }
    // A name's bytes may also read as a C1 control (U+009B, a terminal's CSI), which the
    // reports' line rule blanks as well.
    return reportLineText(fromServerUtf8(text));
}
