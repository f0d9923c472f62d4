#include "connection/TlsSession.h"

#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <poll.h>
#include <sys/socket.h>
#include <wx/log.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connection/CertificateText.h"
#include "connection/NetConnectTimeout.h"
#include "connection/ResolvableHost.h"
#include "core/GetPasswordPayload.h"
#include "core/ReplySlot.h"
#include "core/ThreadEventBus.h"
#include "core/ThreadEventIds.h"
#include "core/Translation.h"
#include "platform/win32/Socket.h"
#include "platform/win32/WorkCondition.h"

namespace {

// Passwords of client keys that were read successfully, by certificate path. Shared by every
// set-up of the process; kept in memory only.
std::mutex& passwordCacheLock()
{
    static std::mutex lock;
    return lock;
}

std::map<wxString, std::string>& passwordCache()
{
    static std::map<wxString, std::string> cache;
    return cache;
}

constexpr size_t kPasswordBytes = 64;

// How often a set-up waiting for a key password looks whether it is still wanted.
constexpr auto kPasswordWaitStep = std::chrono::milliseconds(100);

// The slots of password requests whose set-ups gave up waiting: the answer may still come
// (the prompt stays up), and it is written into its slot, so a slot lives until answered.
std::mutex& abandonedSlotsLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::unique_ptr<ReplySlot>>& abandonedSlots()
{
    static std::vector<std::unique_ptr<ReplySlot>> slots;
    return slots;
}

void abandon(std::unique_ptr<ReplySlot> slot)
{
    std::lock_guard<std::mutex> guard(abandonedSlotsLock());
    auto& slots = abandonedSlots();
    slots.erase(std::remove_if(slots.begin(), slots.end(), [](const auto& s) { return s->answered(); }), slots.end());
    slots.push_back(std::move(slot));
}

// Our own socket calls for the library: never blocking (the session waits outside its lock)
// and never raising a signal when the peer has gone.
int bioSend(void* context, const unsigned char* data, size_t count)
{
    const int fd = static_cast<TlsSocketLink*>(context)->net->fd;
    const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    platform::setLastSocketError(platform::socketErrorFromErrno(err));
    return err == EPIPE || err == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int receiveNow(int fd, unsigned char* data, size_t count)
{
    const ssize_t n = ::recv(fd, data, count, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    platform::setLastSocketError(platform::socketErrorFromErrno(err));
    return err == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
}

// The library asks for a record's 5-byte head and then for the rest of it: one receive takes
// whatever has arrived, up to the read-ahead's size, and the asks that follow are served from
// it until it is empty. Only then does the library hear that it has to wait for the socket.
int bioRecv(void* context, unsigned char* data, size_t count)
{
    TlsSocketLink* link = static_cast<TlsSocketLink*>(context);
    if (link->at == link->end) {
        if (count >= link->ahead.size()) return receiveNow(link->net->fd, data, count);
        const int n = receiveNow(link->net->fd, link->ahead.data(), link->ahead.size());
        if (n <= 0) return n;
        link->at = 0;
        link->end = static_cast<size_t>(n);
    }
    const size_t n = std::min(count, link->end - link->at);
    std::memcpy(data, link->ahead.data() + link->at, n);
    link->at += n;
    return static_cast<int>(n);
}

bool wantsSocket(int result) { return result == MBEDTLS_ERR_SSL_WANT_READ || result == MBEDTLS_ERR_SSL_WANT_WRITE; }

}  // namespace

wxString selectAppropriateSSLClientCert(const wxString& setting, const wxString& host, uint32_t port)
{
    const wxString key = wxString::Format("%s:%u|", host, port);
    for (size_t at = setting.find(key); at != wxString::npos; at = setting.find(key, at + 1)) {
        if (at != 0 && setting[at - 1] != ',') continue;
        const size_t start = at + key.length();
        const size_t end = setting.find(',', start);
        return setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
    }
    size_t start = 0;
    for (;;) {
        const size_t end = setting.find(',', start);
        const wxString entry = setting.substr(start, end == wxString::npos ? wxString::npos : end - start);
        if (entry.find('|') == wxString::npos) return entry;
        if (end == wxString::npos) return {};
        start = end + 1;
    }
}

TlsSession::TlsSession(const wxString& host, int32_t port, const TlsSessionSettings& settings)
    : host_(host), port_(port), settings_(settings)
{
    mbedtls_net_init(&net_);
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&config_);
    mbedtls_x509_crt_init(&clientCert_);
    mbedtls_x509_crt_init(&caChain_);
    mbedtls_pk_init(&clientKey_);
    mbedtls_ctr_drbg_init(&random_);
    mbedtls_entropy_init(&entropy_);
}

TlsSession::~TlsSession() { release(true); }

wxString TlsSession::errorText(const char* prefix, const char* what, int code) const
{
    char description[255] = {};
    mbedtls_strerror(code, description, sizeof description);
    return wxString::Format("%sError -0x%04x %s %s:%d, %s", prefix, static_cast<unsigned>(code < 0 ? -code : code),
                            what, host_, port_, wxString::FromUTF8(description));
}

bool TlsSession::initSSL(wxString& error)
{
    error.clear();
    const wxString& setting = settings_.clientCertSetting;
    if (!setting.empty()) {
        const wxString path = selectAppropriateSSLClientCert(setting, host_, static_cast<uint32_t>(port_));
        if (path.empty()) {
            error = wxString::Format("Invalid SSLClientCert path %s", setting);
            return false;
        }
        wxLogMessage("Using ClientSSLCert at %s", path);
        const int rc = mbedtls_x509_crt_parse_file(&clientCert_, path.utf8_str());
        if (rc < 0) {
            error = errorText("", "loading client certificate when connecting to", rc);
            return false;
        }
        if (!loadClientKey(path, error)) return false;
    }

    const wxString& caFile = settings_.caFile;
    if (caFile.empty()) {
        error = wxString::Format(
            "You must specify the SSLCAFile in the settings when connecting to %s:%d. In the client right click USB "
            "Hubs->Advanced Settings->Certificate Authority File",
            host_, port_);
        return false;
    }
    const int rc = mbedtls_x509_crt_parse_file(&caChain_, caFile.utf8_str());
    if (rc < 0) {
        error = errorText("", "loading CA certificate when connecting to", rc) +
                ". Double-check the setting USB Hubs->Advanced Settings->Certificate Authority File";
        return false;
    }
    mbedtls_ssl_conf_ca_chain(&config_, &caChain_, nullptr);
    return true;
}

bool TlsSession::loadClientKey(const wxString& path, wxString& error)
{
    char password[kPasswordBytes + 1] = {};
    {
        std::lock_guard<std::mutex> guard(passwordCacheLock());
        const auto it = passwordCache().find(path);
        if (it != passwordCache().end() && it->second.size() <= kPasswordBytes)
            std::memcpy(password, it->second.data(), it->second.size());
    }
    constexpr int kRequests = 3;
    int requests = 0;
    bool ok = false;
    for (;;) {
        mbedtls_pk_free(&clientKey_);
        mbedtls_pk_init(&clientKey_);
        const int rc = mbedtls_pk_parse_keyfile(&clientKey_, path.utf8_str(), password[0] ? password : nullptr);
        if (rc == 0) {
            ok = true;
            break;
        }
        if (rc == MBEDTLS_ERR_PK_PASSWORD_MISMATCH) {
            wxLogMessage("Invalid password for Client Certificate %s", path);
            if (requests >= kRequests) {
                error = wxString::Format("Error: Password incorrect for client certificate %s", path);
                break;
            }
        } else if (rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            wxLogMessage("Password is required for Client Certificate %s", path);
            if (requests >= kRequests) {
                error = wxString::Format("Error, password required for certificate %s, but none provided", path);
                break;
            }
        } else {
            char description[255] = {};
            mbedtls_strerror(rc, description, sizeof description);
            error = wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting to %s:%d, %s",
                                     static_cast<unsigned>(-rc), path, host_, port_, wxString::FromUTF8(description));
            break;
        }

        // Ask the user through the application core and wait for the answer; no lock is held.
        mbedtls_platform_zeroize(password, sizeof password);
        auto slot = std::make_unique<ReplySlot>();
        GetPasswordPayload ask;
        ask.prompt = translate("GET_SSL_PASSWORD");
        slot->attach(ask);
        ThreadEventBus::postPayload(EVT_ASK_KEY_PASSWORD, ask);
        if (!awaitAnswer(*slot)) {
            abandon(std::move(slot));
            error = wxString::Format("Error, password required for certificate %s, but none provided", path);
            break;
        }
        wxString reply = slot->reply();
        if (reply.length() <= kPasswordBytes) {
            const wxScopedCharBuffer bytes = reply.utf8_str();
            if (bytes.length() <= kPasswordBytes) std::memcpy(password, bytes.data(), bytes.length());
            mbedtls_platform_zeroize(const_cast<char*>(bytes.data()), bytes.length());
        }
        ++requests;
    }
    if (ok) {
        if (password[0]) {
            std::lock_guard<std::mutex> guard(passwordCacheLock());
            passwordCache()[path] = password;
        }
        mbedtls_ssl_conf_own_cert(&config_, &clientCert_, &clientKey_);
    }
    mbedtls_platform_zeroize(password, sizeof password);
    return ok;
}

// A set-up whose connection is being closed (a removed hub, a stopped listener) stops waiting:
// its close, or the listener's stop, may run on the very thread that would show the prompt.
bool TlsSession::awaitAnswer(ReplySlot& slot)
{
    while (!slot.waitFor(kPasswordWaitStep)) {
        std::lock_guard<std::mutex> guard(lock_);
        if (shutDown_) return false;
        if (net_.fd >= 0) {
            pollfd p{net_.fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
        }
    }
    return true;
}

// The set-up runs on one thread, before any other thread may use the session: until the
// handshake has completed (ready_) the other operations leave the TLS state alone. The lock
// is held only around library calls, never while waiting for the peer or for a password.
wxString TlsSession::connect()
{
    wxString error;
    if (!initSSL(error)) return error;
    int rc = mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    if (rc != 0) return errorText("", "calling ssl entropy seed when connect to", rc);
    const std::string host = resolvableHost(host_.utf8_string());
    const std::string port = std::to_string(port_);
    mbedtls_net_context net;
    mbedtls_net_init(&net);
    rc = mbedtls_net_connect_timeout(&net, host.c_str(), port.c_str(), MBEDTLS_NET_PROTO_TCP,
                                     settings_.connectTimeoutMs);
    {
        std::lock_guard<std::mutex> guard(lock_);
        net_.fd = net.fd;
        // Closed while the socket was being opened: the handshake then ends at its first wait.
        if (shutDown_ && net_.fd >= 0) platform::shutdownSocket(net_.fd);
    }
    if (rc != 0) return errorText("", "calling ssl net connect to", rc);
    // As on plain sockets: a message longer than one TLS record leaves as two writes, and
    // without this the second waits for the peer's delayed acknowledgement of the first.
    // Only the speed depends on it, so a refusal is not a reason to give up the connection.
    (void)platform::setNoDelay(net.fd, true);
    return setUpSession("");
}

wxString TlsSession::setUpAcceptedSocket(int socket)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        net_.fd = socket;
    }
    wxString error;
    if (!initSSL(error)) return error;
    const int rc = mbedtls_ctr_drbg_seed(&random_, mbedtls_entropy_func, &entropy_, nullptr, 0);
    if (rc != 0) return errorText("Reverse SSL ", "calling ssl entropy seed when connect to", rc);
    return setUpSession("Reverse SSL ");
}

// The steps once the socket is there.
wxString TlsSession::setUpSession(const char* prefix)
{
    int rc = mbedtls_net_set_block(&net_);
    if (rc != 0) return failure_ = rc, errorText(prefix, "setting ssl blocking when connect to", rc);
    rc = mbedtls_ssl_config_defaults(&config_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return failure_ = rc, errorText(prefix, "setting ssl config defaults when connecting to", rc);
    mbedtls_ssl_conf_authmode(&config_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&config_, mbedtls_ctr_drbg_random, &random_);
    mbedtls_ssl_conf_read_timeout(&config_, settings_.readTimeoutMs);
    rc = mbedtls_ssl_setup(&ssl_, &config_);
    if (rc != 0) return failure_ = rc, errorText(prefix, "calling ssl setup when connecting to", rc);
    link_.net = &net_;
    link_.ahead.resize(kReadAhead);
    mbedtls_ssl_set_bio(&ssl_, &link_, bioSend, bioRecv, nullptr);

    // Every wait for the peer is bounded by the read timeout: a server that never answers
    // fails the handshake with the library's timeout code. A close() meanwhile shuts the
    // socket down, which ends the handshake at once.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            rc = mbedtls_ssl_handshake(&ssl_);
            if (rc == 0) {
                ready_ = true;
                return {};
            }
        }
        if (!wantsSocket(rc)) break;
        if (!waitForSocket(rc, static_cast<int>(settings_.readTimeoutMs))) {
            rc = MBEDTLS_ERR_SSL_TIMEOUT;
            break;
        }
    }
    failure_ = rc;
    return errorText(prefix, "during SSL handshake when connecting to", rc);
}

// Waits until the socket can do what the library asked for; false when the time ran out.
bool TlsSession::waitForSocket(int libraryResult, int timeoutMs)
{
    pollfd p{net_.fd, static_cast<short>(libraryResult == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n != 0;
}

// As a plain connection's receive waits (platform::receiveBytes): a reader whose records keep
// coming soon looks for the next before it sleeps, instead of paying a wake-up for each.
bool TlsSession::waitForRecords(int timeoutMs)
{
    const auto started = std::chrono::steady_clock::now();
    pollfd p{net_.fd, POLLIN, 0};
    bool ready = platform::spinUntil([&] { return ::poll(&p, 1, 0) != 0; });
    if (!ready) ready = waitForSocket(MBEDTLS_ERR_SSL_WANT_READ, timeoutMs);
    platform::noteWait(ready ? std::chrono::steady_clock::now() - started : std::chrono::steady_clock::duration::max());
    return ready;
}

int TlsSession::read(void* buffer, int32_t size, const std::atomic<bool>& closing)
{
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!ready_) return failure_ != 0 ? failure_ : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
            rc = mbedtls_ssl_read(&ssl_, static_cast<unsigned char*>(buffer), static_cast<size_t>(size));
        }
        if (!wantsSocket(rc)) return rc;
        if (closing) return kClosing;
        // A wait that runs out is the read timeout: look at the closing flag and read again.
        if (rc == MBEDTLS_ERR_SSL_WANT_READ)
            waitForRecords(static_cast<int>(settings_.readTimeoutMs));
        else
            waitForSocket(rc, static_cast<int>(settings_.readTimeoutMs));
        if (closing) return kClosing;
    }
}

int TlsSession::write(const void* data, int32_t length, const std::atomic<bool>& closing)
{
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!ready_) return failure_ != 0 ? failure_ : MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
            rc = mbedtls_ssl_write(&ssl_, static_cast<const unsigned char*>(data), static_cast<size_t>(length));
        }
        if (!wantsSocket(rc)) return rc;
        if (closing) return kClosing;
        waitForSocket(rc, static_cast<int>(settings_.readTimeoutMs));
        if (closing) return kClosing;
    }
}

int32_t TlsSession::largestWrite()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!ready_) return 0;
    const int n = mbedtls_ssl_get_max_out_record_payload(&ssl_);
    return n > 0 ? n : 0;
}

void TlsSession::closeNotify()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        int rc;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!ready_) return;
            rc = mbedtls_ssl_close_notify(&ssl_);
        }
        if (!wantsSocket(rc)) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitForSocket(rc, static_cast<int>(left.count()))) return;
    }
}

void TlsSession::shutdown()
{
    std::lock_guard<std::mutex> guard(lock_);
    shutDown_ = true;
    if (net_.fd >= 0) platform::shutdownSocket(net_.fd);
}

int TlsSession::socket()
{
    std::lock_guard<std::mutex> guard(lock_);
    return net_.fd;
}

wxString TlsSession::peerCertificateDetails()
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!ready_) return {};
    const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl_);
    if (peer == nullptr) return {};
    return certificateDetailsText(*peer);
}

void TlsSession::release(bool closeSocket)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (released_) return;
    released_ = true;
    ready_ = false;
    mbedtls_ssl_free(&ssl_);
    if (closeSocket)
        mbedtls_net_free(&net_);
    else
        net_.fd = -1;
    mbedtls_ssl_config_free(&config_);
    mbedtls_pk_free(&clientKey_);
    mbedtls_x509_crt_free(&clientCert_);
    mbedtls_x509_crt_free(&caChain_);
    mbedtls_ctr_drbg_free(&random_);
    mbedtls_entropy_free(&entropy_);
}
