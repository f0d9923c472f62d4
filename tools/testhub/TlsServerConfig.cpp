/*
 * Builds one server-side mbedTLS configuration from certificate and key files, then uses it to
 * turn connected sockets into encrypted streams. A load must succeed before accept will attempt a
 * handshake. Each stream keeps a pointer into the shared state, so this object has to outlive the
 * streams it hands out.
 */
#include "TlsServerConfig.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include "TlsStream.h"

namespace testhub {

// The configuration stores pointers to the generator, certificates and key rather than copies, so
// they live together here at a fixed heap address. Everything is initialised up front, which lets
// the destructor free it all even when load stopped halfway.
struct TlsServerConfig::State {
    mbedtls_ssl_config config;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt cert;
    mbedtls_x509_crt clientCA;
    mbedtls_pk_context key;
    bool loaded = false;

    State()
    {
        mbedtls_ssl_config_init(&config);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&cert);
        mbedtls_x509_crt_init(&clientCA);
        mbedtls_pk_init(&key);
    }
    ~State()
    {
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&clientCA);
        mbedtls_x509_crt_free(&cert);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_ssl_config_free(&config);
    }
};

namespace {

// Joins the failing step, such as "key server.pem", with mbedTLS's own description of the code.
std::string tlsError(const std::string& what, int code)
{
    char text[160];
    mbedtls_strerror(code, text, sizeof text);
    return what + ": " + text;
}

}  // namespace

TlsServerConfig::TlsServerConfig() : state_(std::make_unique<State>()) {}

TlsServerConfig::~TlsServerConfig() = default;

bool TlsServerConfig::load(const TlsSettings& settings, std::string& error)
{
    State& s = *state_;
    // Personalisation mixed into the seed; the terminating zero is left out, so 7 bytes go in.
    static const char kPersonal[] = "testhub";
    int rc = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy,
                                   reinterpret_cast<const unsigned char*>(kPersonal), sizeof kPersonal - 1);
    if (rc != 0) {
        error = tlsError("random generator", rc);
        return false;
    }
    if ((rc = mbedtls_x509_crt_parse_file(&s.cert, settings.certFile.c_str())) != 0) {
        error = tlsError("certificate " + settings.certFile, rc);
        return false;
    }
    const std::string keyFile = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
    // A null password tells mbedTLS that none was given, hence the switch from an empty string.
    if ((rc = mbedtls_pk_parse_keyfile(&s.key, keyFile.c_str(),
                                       settings.keyPassword.empty() ? nullptr : settings.keyPassword.c_str())) != 0) {
        error = tlsError("key " + keyFile, rc);
        return false;
    }
    // Defaults go in before the specific settings, so that they cannot overwrite them.
    if ((rc = mbedtls_ssl_config_defaults(&s.config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT)) != 0) {
        error = tlsError("TLS defaults", rc);
        return false;
    }
    mbedtls_ssl_conf_rng(&s.config, mbedtls_ctr_drbg_random, &s.drbg);
    if ((rc = mbedtls_ssl_conf_own_cert(&s.config, &s.cert, &s.key)) != 0) {
        error = tlsError("certificate and key", rc);
        return false;
    }
    // With OPTIONAL, the handshake goes on even if the client sends no certificate or one that
    // fails the check; REQUIRED ends it. Without a CA file no certificate is requested, and
    // requireClientCert is not consulted.
    if (!settings.clientCAFile.empty()) {
        if ((rc = mbedtls_x509_crt_parse_file(&s.clientCA, settings.clientCAFile.c_str())) != 0) {
            error = tlsError("client CA " + settings.clientCAFile, rc);
            return false;
        }
        mbedtls_ssl_conf_ca_chain(&s.config, &s.clientCA, nullptr);
        mbedtls_ssl_conf_authmode(&s.config, settings.requireClientCert ? MBEDTLS_SSL_VERIFY_REQUIRED
                                                                        : MBEDTLS_SSL_VERIFY_OPTIONAL);
    } else {
        mbedtls_ssl_conf_authmode(&s.config, MBEDTLS_SSL_VERIFY_NONE);
    }
    // Set last, so a load that failed at an earlier step leaves accept refusing connections.
    s.loaded = true;
    return true;
}

std::unique_ptr<HubStream> TlsServerConfig::accept(int fd, int timeoutMs, std::string& error)
{
    if (!state_->loaded) {
        ::close(fd);
        error = "TLS is not set up";
        return nullptr;
    }
    // The stream holds fd from here on, so the failure path below drops the stream instead of
    // closing fd itself.
    auto stream = std::make_unique<TlsStream>(fd, &state_->config);
    if (!stream->handshake(timeoutMs)) {
        error = stream->error();
        return nullptr;
    }
    return stream;
}

}  // namespace testhub
