#pragma once

// The throwaway PKI of a TLS test run (made by make-test-pki.sh) and test servers speaking TLS.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ConnectionTestSupport.h"
#include "support/TestMachine.h"

namespace qotest {

// A file of this run's PKI: ca.crt, server.pem, rogue-server.pem, client.pem (key encrypted
// with "s3cret"), client-plain.pem. Made once per test program.
inline std::string pki(const std::string& name)
{
    static const std::string dir = [] {
        const std::string d = newScratchDir("pki");
        const char* source = std::getenv("QO_SOURCE_DIR");
        const std::string script = std::string(source ? source : ".") + "/tests/connection/make-test-pki.sh";
        EXPECT_EQ(std::system(("sh '" + script + "' '" + d + "'").c_str()), 0);
        return d;
    }();
    return dir + "/" + name;
}

// The settings of a TLS transport that trusts this run's CA (and presents the client
// certificate given, if any).
inline TransportSettings tlsSettings(const std::string& clientCert = "", const std::string& caFile = pki("ca.crt"))
{
    TransportSettings s;
    s.sslClientCert = wxString::FromUTF8(clientCert);
    s.sslCAFile = wxString::FromUTF8(caFile);
    s.connectTimeoutMs = 3000;
    return s;
}

// A test server whose sessions speak TLS with the given certificate and key file; with
// requireClientCert it refuses clients without a certificate from the test CA.
inline std::unique_ptr<testhub::HubServer> startTlsHub(const std::string& certFile, bool requireClientCert = false)
{
    testhub::HubOptions options;
    testhub::TlsSettings tls;
    tls.certFile = pki(certFile);
    if (requireClientCert) {
        tls.clientCAFile = pki("ca.crt");
        tls.requireClientCert = true;
    }
    options.tls = tls;
    return startHub(std::move(options));
}

}  // namespace qotest
