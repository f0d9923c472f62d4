// The TLS library (with its certificate and crypto parts) is opened the first time the
// client calls into it, not when the program starts: a one-shot command and the service's
// start, which never make a TLS connection or hash a password, spare its three libraries'
// loading and relocation. Each function below stands for the library's function of the
// same name and type; it is hidden, so only this program's own code calls it, and the
// library's internal calls stay inside the library.

#include <dlfcn.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md5.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace {

// The TLS library's file (its soname); it brings the certificate and crypto libraries.
constexpr const char* kTlsLibrary = QO_TLS_LIBRARY;

// A library the program was built against and cannot find is an installation fault, the
// same that keeps a program from starting at all; it ends the process the same way, with
// the loader's reason.
[[noreturn]] void missing(const char* what)
{
    // dlerror describes the latest failure of the loader and forgets it once read, so no other
    // loader call may come between the failure and this line.
    std::fprintf(stderr, "qocl32: %s cannot be loaded (%s)\n", what, dlerror());
    // _Exit runs no exit handlers or destructors and need not flush streams, so the message is
    // pushed out first.
    std::fflush(stderr);
    std::_Exit(127);
}

void* tlsLibrary()
{
    // The initialiser of a static local runs once even when several threads arrive together; the
    // others wait for it. The handle is never closed, so the addresses kept by the forwarders stay
    // valid until the process ends.
    static void* const handle = [] {
        // RTLD_NOW binds the library's undefined functions here, so an incomplete installation
        // shows up at opening and not in the middle of a connection. RTLD_LOCAL keeps its symbols
        // out of the lookups of libraries loaded later.
        void* opened = dlopen(kTlsLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!opened) missing(kTlsLibrary);
        return opened;
    }();
    return handle;
}

// Function is the pointer type taken from the header's declaration. dlsym knows only the name, so
// nothing at run time checks that the library's function has that type: headers and library must
// match.
template <typename Function>
Function resolved(const char* name)
{
    // A lookup through a handle covers the opened library and the libraries it depends on, which
    // is how the crypto and certificate functions are found too. It does not search the program
    // itself, so it cannot return the forwarder of the same name, which would then call itself
    // without end.
    void* address = dlsym(tlsLibrary(), name);
    if (!address) missing(name);
    return reinterpret_cast<Function>(address);
}

}  // namespace

// Looked up once per function, on its first call, from whichever thread calls first.
#define QO_CALL(name, ...)                                     \
    static const auto real = resolved<decltype(&name)>(#name); \
    return real(__VA_ARGS__)

// Belongs on every forwarder. One that became visible to the loader could be chosen for the
// library's internal calls, because the program is searched before its libraries.
#define QO_FORWARD __attribute__((visibility("hidden")))

// Each forwarder has its own static pointer, so the name lookup is paid once per function and
// later calls cost one indirect call. The macro's return also serves void functions, since C++
// lets them return a void expression.
QO_FORWARD void mbedtls_ctr_drbg_free(mbedtls_ctr_drbg_context* ctx)
{
    QO_CALL(mbedtls_ctr_drbg_free, ctx);
}

QO_FORWARD void mbedtls_ctr_drbg_init(mbedtls_ctr_drbg_context* ctx)
{
    QO_CALL(mbedtls_ctr_drbg_init, ctx);
}

QO_FORWARD int mbedtls_ctr_drbg_random(void* p_rng, unsigned char* output, size_t output_len)
{
    QO_CALL(mbedtls_ctr_drbg_random, p_rng, output, output_len);
}

// A program that passes mbedtls_entropy_func as f_entropy passes the address of the forwarder
// below, not the library's own. The library then calls back through it, which works because both
// have the same type.
QO_FORWARD int mbedtls_ctr_drbg_seed(mbedtls_ctr_drbg_context* ctx, int (*f_entropy)(void*, unsigned char*, size_t),
                                     void* p_entropy, const unsigned char* custom, size_t len)
{
    QO_CALL(mbedtls_ctr_drbg_seed, ctx, f_entropy, p_entropy, custom, len);
}

QO_FORWARD void mbedtls_entropy_free(mbedtls_entropy_context* ctx)
{
    QO_CALL(mbedtls_entropy_free, ctx);
}

QO_FORWARD int mbedtls_entropy_func(void* data, unsigned char* output, size_t len)
{
    QO_CALL(mbedtls_entropy_func, data, output, len);
}

QO_FORWARD void mbedtls_entropy_init(mbedtls_entropy_context* ctx)
{
    QO_CALL(mbedtls_entropy_init, ctx);
}

// The tag stands before the input here but last in mbedtls_gcm_crypt_and_tag. Several neighbours
// share a type, so arguments passed in the wrong order would still compile. A tag that does not
// match comes back as a non-zero result, which the caller must check before using the output.
QO_FORWARD int mbedtls_gcm_auth_decrypt(mbedtls_gcm_context* ctx, size_t length, const unsigned char* iv, size_t iv_len,
                                        const unsigned char* add, size_t add_len, const unsigned char* tag,
                                        size_t tag_len, const unsigned char* input, unsigned char* output)
{
    QO_CALL(mbedtls_gcm_auth_decrypt, ctx, length, iv, iv_len, add, add_len, tag, tag_len, input, output);
}

QO_FORWARD int mbedtls_gcm_crypt_and_tag(mbedtls_gcm_context* ctx, int mode, size_t length, const unsigned char* iv,
                                         size_t iv_len, const unsigned char* add, size_t add_len,
                                         const unsigned char* input, unsigned char* output, size_t tag_len,
                                         unsigned char* tag)
{
    QO_CALL(mbedtls_gcm_crypt_and_tag, ctx, mode, length, iv, iv_len, add, add_len, input, output, tag_len, tag);
}

QO_FORWARD void mbedtls_gcm_free(mbedtls_gcm_context* ctx)
{
    QO_CALL(mbedtls_gcm_free, ctx);
}

QO_FORWARD void mbedtls_gcm_init(mbedtls_gcm_context* ctx)
{
    QO_CALL(mbedtls_gcm_init, ctx);
}

// The key's length is given in bits: a 32-byte key is passed as 256.
QO_FORWARD int mbedtls_gcm_setkey(mbedtls_gcm_context* ctx, mbedtls_cipher_id_t cipher, const unsigned char* key,
                                  unsigned int keybits)
{
    QO_CALL(mbedtls_gcm_setkey, ctx, cipher, key, keybits);
}

// The 16 in the parameter is only a note to the reader, as an array parameter is a pointer; the
// caller must provide room for the 16 bytes of the digest.
QO_FORWARD int mbedtls_md5_ret(const unsigned char* input, size_t ilen, unsigned char output[16])
{
    QO_CALL(mbedtls_md5_ret, input, ilen, output);
}

QO_FORWARD void mbedtls_net_free(mbedtls_net_context* ctx)
{
    QO_CALL(mbedtls_net_free, ctx);
}

QO_FORWARD void mbedtls_net_init(mbedtls_net_context* ctx)
{
    QO_CALL(mbedtls_net_init, ctx);
}

QO_FORWARD int mbedtls_net_set_block(mbedtls_net_context* ctx)
{
    QO_CALL(mbedtls_net_set_block, ctx);
}

QO_FORWARD void mbedtls_pk_free(mbedtls_pk_context* ctx)
{
    QO_CALL(mbedtls_pk_free, ctx);
}

QO_FORWARD void mbedtls_pk_init(mbedtls_pk_context* ctx)
{
    QO_CALL(mbedtls_pk_init, ctx);
}

QO_FORWARD int mbedtls_pk_parse_keyfile(mbedtls_pk_context* ctx, const char* path, const char* password)
{
    QO_CALL(mbedtls_pk_parse_keyfile, ctx, path, password);
}

// Clearing a buffer also opens the library if nothing has done so before, and ends the process if
// that fails.
QO_FORWARD void mbedtls_platform_zeroize(void* buf, size_t len)
{
    QO_CALL(mbedtls_platform_zeroize, buf, len);
}

QO_FORWARD int mbedtls_ssl_close_notify(mbedtls_ssl_context* ssl)
{
    QO_CALL(mbedtls_ssl_close_notify, ssl);
}

QO_FORWARD void mbedtls_ssl_conf_authmode(mbedtls_ssl_config* conf, int authmode)
{
    QO_CALL(mbedtls_ssl_conf_authmode, conf, authmode);
}

// The configuration keeps the pointers and copies nothing, so the chain and the revocation list
// must outlive it.
QO_FORWARD void mbedtls_ssl_conf_ca_chain(mbedtls_ssl_config* conf, mbedtls_x509_crt* ca_chain,
                                          mbedtls_x509_crl* ca_crl)
{
    QO_CALL(mbedtls_ssl_conf_ca_chain, conf, ca_chain, ca_crl);
}

// Certificate and key are kept by pointer as well, and must stay alive as long as the
// configuration.
QO_FORWARD int mbedtls_ssl_conf_own_cert(mbedtls_ssl_config* conf, mbedtls_x509_crt* own_cert,
                                         mbedtls_pk_context* pk_key)
{
    QO_CALL(mbedtls_ssl_conf_own_cert, conf, own_cert, pk_key);
}

QO_FORWARD void mbedtls_ssl_conf_read_timeout(mbedtls_ssl_config* conf, uint32_t timeout)
{
    QO_CALL(mbedtls_ssl_conf_read_timeout, conf, timeout);
}

QO_FORWARD void mbedtls_ssl_conf_rng(mbedtls_ssl_config* conf, int (*f_rng)(void*, unsigned char*, size_t), void* p_rng)
{
    QO_CALL(mbedtls_ssl_conf_rng, conf, f_rng, p_rng);
}

// Comes after mbedtls_ssl_config_init and before the individual settings, since the defaults would
// overwrite some of them.
QO_FORWARD int mbedtls_ssl_config_defaults(mbedtls_ssl_config* conf, int endpoint, int transport, int preset)
{
    QO_CALL(mbedtls_ssl_config_defaults, conf, endpoint, transport, preset);
}

QO_FORWARD void mbedtls_ssl_config_free(mbedtls_ssl_config* conf)
{
    QO_CALL(mbedtls_ssl_config_free, conf);
}

QO_FORWARD void mbedtls_ssl_config_init(mbedtls_ssl_config* conf)
{
    QO_CALL(mbedtls_ssl_config_init, conf);
}

QO_FORWARD void mbedtls_ssl_free(mbedtls_ssl_context* ssl)
{
    QO_CALL(mbedtls_ssl_free, ssl);
}

QO_FORWARD int mbedtls_ssl_get_max_out_record_payload(const mbedtls_ssl_context* ssl)
{
    QO_CALL(mbedtls_ssl_get_max_out_record_payload, ssl);
}

// The certificate belongs to the TLS context: the caller must not free it, nor use it after the
// context is freed.
QO_FORWARD const mbedtls_x509_crt* mbedtls_ssl_get_peer_cert(const mbedtls_ssl_context* ssl)
{
    QO_CALL(mbedtls_ssl_get_peer_cert, ssl);
}

QO_FORWARD int mbedtls_ssl_handshake(mbedtls_ssl_context* ssl)
{
    QO_CALL(mbedtls_ssl_handshake, ssl);
}

QO_FORWARD void mbedtls_ssl_init(mbedtls_ssl_context* ssl)
{
    QO_CALL(mbedtls_ssl_init, ssl);
}

QO_FORWARD int mbedtls_ssl_read(mbedtls_ssl_context* ssl, unsigned char* buf, size_t len)
{
    QO_CALL(mbedtls_ssl_read, ssl, buf, len);
}

QO_FORWARD void mbedtls_ssl_set_bio(mbedtls_ssl_context* ssl, void* p_bio, mbedtls_ssl_send_t* f_send,
                                    mbedtls_ssl_recv_t* f_recv, mbedtls_ssl_recv_timeout_t* f_recv_timeout)
{
    QO_CALL(mbedtls_ssl_set_bio, ssl, p_bio, f_send, f_recv, f_recv_timeout);
}

// The context refers to the configuration from here on, so the configuration must be freed after
// it.
QO_FORWARD int mbedtls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf)
{
    QO_CALL(mbedtls_ssl_setup, ssl, conf);
}

// The result may be smaller than len, in which case the caller sends the rest with further calls.
QO_FORWARD int mbedtls_ssl_write(mbedtls_ssl_context* ssl, const unsigned char* buf, size_t len)
{
    QO_CALL(mbedtls_ssl_write, ssl, buf, len);
}

QO_FORWARD void mbedtls_strerror(int errnum, char* buffer, size_t buflen)
{
    QO_CALL(mbedtls_strerror, errnum, buffer, buflen);
}

QO_FORWARD void mbedtls_x509_crt_free(mbedtls_x509_crt* crt)
{
    QO_CALL(mbedtls_x509_crt_free, crt);
}

QO_FORWARD int mbedtls_x509_crt_info(char* buf, size_t size, const char* prefix, const mbedtls_x509_crt* crt)
{
    QO_CALL(mbedtls_x509_crt_info, buf, size, prefix, crt);
}

QO_FORWARD void mbedtls_x509_crt_init(mbedtls_x509_crt* crt)
{
    QO_CALL(mbedtls_x509_crt_init, crt);
}

// Zero means that every certificate was read, a negative result is an error, and a positive one
// counts those that could not be parsed while the others were added to the chain.
QO_FORWARD int mbedtls_x509_crt_parse_file(mbedtls_x509_crt* chain, const char* path)
{
    QO_CALL(mbedtls_x509_crt_parse_file, chain, path);
}
