#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <wx/string.h>

#include <atomic>
#include <climits>

class ReplySlot;
#include <cstdint>
#include <mutex>
#include <vector>

// The client path for host:port from the "/General/SSLClientCert" setting: the path of the
// entry "host:port|path" that starts the setting or follows a comma, else the first entry
// without a vertical bar; empty when there is none.
wxString selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, uint32_t port);

// What a TLS session is set up from.
struct TlsSessionSettings {
    wxString clientCertSetting;  // "/General/SSLClientCert"
    wxString caFile;             // "/General/SSLCAFile"
    uint32_t connectTimeoutMs = 7000;
    // How long one wait for the peer may last during the handshake; after it, a wait that runs
    // out only makes a read or write look again whether the transport is closing.
    uint32_t readTimeoutMs = 5000;
};

// The socket under a session as the library reads and writes it, with the bytes that have
// arrived on it and the library has not asked for yet. Used under the session lock only.
struct TlsSocketLink {
    mbedtls_net_context* net = nullptr;
    std::vector<uint8_t> ahead;
    size_t at = 0;   // the next byte to hand over
    size_t end = 0;  // the end of what has arrived
};

// The TLS client side of one transport. We are always the TLS client, also on a socket that a
// server opened to us. The server's certificate must chain to the configured CA certificates.
//
// One TLS context is not safe for a reader and a writer at the same time, so every library
// call on it holds the session lock. The socket is driven without blocking inside the library:
// a read or write that has to wait for the socket releases the lock while it waits, so a
// reader waiting for data never holds up the writer.
class TlsSession {
public:
    TlsSession(const wxString& host, int32_t port, const TlsSessionSettings& settings);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Opens the socket and runs the handshake. The empty text on success, else the error text.
    wxString connect();

    // Takes a socket that the server opened to us and runs the handshake on it. The empty
    // text on success, else the error text with "Reverse SSL " in front. The socket stays the
    // caller's: release() does not close it when asked not to.
    wxString setUpAcceptedSocket(int socket);

    // The library's results: bytes moved, 0 at the end of the stream, or a negative library
    // code. A session whose handshake did not complete refuses at once. A wait for the socket
    // that finds closing set ends the call with kClosing.
    int read(void* buffer, int32_t size, const std::atomic<bool>& closing);
    int write(const void* data, int32_t length, const std::atomic<bool>& closing);
    // Below every library code (they lie between -0x7FFF and -1) and never a count: a read or
    // write of a single byte returns 1.
    static constexpr int kClosing = INT_MIN;
    // The most one write takes: a record's worth. 0 before the handshake completed.
    int32_t largestWrite();

    // Sends the close-notify alert; gives up when the peer takes nothing for a second.
    void closeNotify();
    // Shuts the socket down in both directions without closing it: waits on it end. A socket
    // that the connect opens after this is shut down as it comes.
    void shutdown();

    // The socket the session reads and writes; -1 when there is none.
    int socket();

    // The server's certificate described on one line; empty before the handshake completed.
    wxString peerCertificateDetails();

    // Releases the TLS state; closes the socket when closeSocket is true.
    void release(bool closeSocket);

private:
    bool initSSL(wxString& error);
    bool loadClientKey(const wxString& path, wxString& error);
    // Waits for the answer to a key password request; false when the session was shut down,
    // or its socket hung up, meanwhile.
    bool awaitAnswer(ReplySlot& slot);
    wxString setUpSession(const char* prefix);
    wxString errorText(const char* prefix, const char* what, int code) const;
    bool waitForSocket(int libraryResult, int timeoutMs);
    // The read's wait for more records, by the road's rule for waiting threads.
    bool waitForRecords(int timeoutMs);

    wxString host_;
    int32_t port_;
    TlsSessionSettings settings_;

    std::mutex lock_;
    bool ready_ = false;     // the handshake completed
    bool released_ = false;
    bool shutDown_ = false;  // shutdown() was called
    int failure_ = 0;        // why the set-up failed, for reads and writes that come anyway

    mbedtls_net_context net_;
    static constexpr size_t kReadAhead = 32 * 1024;  // two full records
    TlsSocketLink link_;
    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config config_;
    mbedtls_pk_context clientKey_;
    mbedtls_x509_crt clientCert_;
    mbedtls_x509_crt caChain_;
    mbedtls_ctr_drbg_context random_;
    mbedtls_entropy_context entropy_;
};
