#pragma once

#include <mbedtls/x509_crt.h>
#include <wx/string.h>

// The description of a peer's certificate on one line, as the server properties and the pipe
// show it. Every field the certificate holds is there, however long its names and alternative
// names run; the certificate's own bytes (which the library copies into the description as
// they are, in the alternative names) come out as text: control characters become spaces,
// bytes that are not UTF-8 are taken as Latin-1.
wxString certificateDetailsText(const mbedtls_x509_crt& certificate);
