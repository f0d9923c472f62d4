// TLS transports: the server's certificate checked against the CA file, client certificates
// with password-protected keys, time limits, frames as on plain TCP, and sockets that a server
// opened to us. Certificates come from a throwaway PKI made for this run.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "ConnectionTestSupport.h"
#include "TlsTestSupport.h"
#include "FrameTestSupport.h"
#include "LoopbackListener.h"
#include "TlsServerConfig.h"
#include "connection/Connection.h"
#include "connection/TCPTransport.h"
#include "connection/TlsSession.h"
#include "core/GetPasswordPayload.h"
#include "core/LogCapture.h"
#include "core/ReplySlot.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

namespace {

using qotest::pumpFor;
using qotest::pumpUntil;

using qotest::pki;
using qotest::tlsSettings;

// A copy of a PKI file under a new name: the key password cache is per path.
std::string copyOf(const std::string& name, const std::string& copy)
{
    std::filesystem::copy_file(pki(name), pki(copy), std::filesystem::copy_options::overwrite_existing);
    return pki(copy);
}

// Answers the password requests of TLS set-ups with the given replies in turn, then with
// nothing (a cancel).
class PasswordAnswerer {
public:
    explicit PasswordAnswerer(std::vector<wxString> replies) : replies_(std::move(replies))
    {
        bindings_.bind(EVT_ASK_KEY_PASSWORD, &PasswordAnswerer::onAsk, this);
    }
    int asked() const { return asked_; }
    wxString prompt;

private:
    void onAsk(wxThreadEvent& e)
    {
        GetPasswordPayload ask;
        if (!ThreadEventBus::takePayload(e, ask)) return;
        prompt = ask.prompt;
        const size_t i = static_cast<size_t>(asked_++);
        const wxString reply = i < replies_.size() ? replies_[i] : wxString();
        ReplySlot::answer(ask, &reply);
    }
    std::vector<wxString> replies_;
    int asked_ = 0;
    ThreadEventBindings bindings_;
};

// Connects on a thread of its own, as a connection's connect thread does, while this thread
// answers the bus.
wxString connectAnswering(TCPTransport& transport)
{
    std::atomic<bool> done{false};
    wxString result;
    std::thread worker([&] {
        result = transport.connect();
        done = true;
    });
    EXPECT_TRUE(pumpUntil([&] { return done.load(); }, 30000));
    worker.join();
    return result;
}

bool logged(const LogCapture& log, const wxString& part)
{
    wxLog::FlushActive();
    for (const wxString& m : log.messages())
        if (m.Contains(part)) return true;
    return false;
}

class TlsTransportTest : public ::testing::Test {
protected:
    void TearDown() override { drainEventLoop(); }
    LogCapture log_;
};

TEST(SSLClientCertChoice, TakesTheServersOwnEntryElseTheFirstPlainPath)
{
    struct Case {
        const char* setting;
        const char* host;
        uint32_t port;
        const char* path;
    };
    const Case cases[] = {
        {"10.0.0.5:17601|a.pem,b.pem", "10.0.0.5", 17601, "a.pem"},
        {"10.0.0.5:17601|a.pem,b.pem", "10.0.0.6", 17601, "b.pem"},
        {"10.0.0.5:17601|a.pem,b.pem", "10.0.0.5", 17602, "b.pem"},
        {"b.pem,10.0.0.5:17601|a.pem", "10.0.0.5", 17601, "a.pem"},
        // The key text must start the setting or follow a comma.
        {"x10.0.0.5:17601|a.pem", "10.0.0.5", 17601, ""},
        {"x10.0.0.5:17601|a.pem,10.0.0.5:17601|c.pem", "10.0.0.5", 17601, "c.pem"},
        {"h:1|a.pem,h:2|b.pem", "h", 3, ""},
        {"only.pem", "anything", 1, "only.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(selectAppropriateSSLClientCert(c.setting, c.host, c.port), c.path) << c.host << ":" << c.port;
    }
}

// A login over TLS sends the same frames as over plain TCP, compressed or stored.
TEST_F(TlsTransportTest, LogsInWithTheSameFramesAsPlainTcp)
{
    qotest::SettingsApplication app;
    ClientDriverSlot slot{nullptr};
    qotest::ConnectionRecorder recorder;
    struct Case {
        bool tls;
        int32_t compressionLimit;
    };
    std::vector<std::vector<uint8_t>> logins;
    uint16_t id = 1;
    for (const Case c : {Case{false, 384}, Case{true, 384}, Case{true, 16}}) {
        SCOPED_TRACE(testing::Message() << "tls " << c.tls << " limit " << c.compressionLimit);
        auto hub = c.tls ? qotest::startTlsHub("server.pem") : qotest::startHub();
        ASSERT_TRUE(hub);
        TransportSettings settings = tlsSettings();
        settings.compressionLimit = c.compressionLimit;
        auto* transport = new TCPTransport(settings, platform::kInvalidSocket, "127.0.0.1", hub->port(), c.tls);
        Connection connection(id, transport, "lookup-name", slot, &app);
        connection.start();
        ASSERT_TRUE(pumpUntil([&] {
            auto sessions = hub->sessions();
            return recorder.reached(id, 3) && !sessions.empty() && sessions.front()->ready();
        }, 15000));
        EXPECT_EQ(recorder.states(id), (std::vector<int>{4, 1, 3}));
        logins.push_back(hub->sessions().front()->received().at(0).bytes());

        const wxString details = transport->getPeerCertificateDetails();
        if (c.tls) {
            EXPECT_TRUE(details.Contains("CN=localhost")) << details;
            EXPECT_TRUE(details.Contains("CN=Test CA")) << details;
            EXPECT_FALSE(details.Contains("\n") || details.Contains("\t")) << details;
        } else {
            EXPECT_EQ(details, "");
        }

        ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, id);
        EXPECT_TRUE(pumpUntil([&] { return recorder.reached(id, 8); }, 15000));
        EXPECT_TRUE(hub->sessions().front()->waitEnded(5000)) << "the server sees the end";
        ++id;
    }
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(logins[1], logins[0]);
    EXPECT_EQ(logins[2], logins[0]);
}

TEST_F(TlsTransportTest, ASetUpThatCannotCompleteGivesItsText)
{
    auto trusted = qotest::startTlsHub("server.pem");
    auto rogue = qotest::startTlsHub("rogue-server.pem");
    ASSERT_TRUE(trusted && rogue);
    const int closed = qotest::closedPort();
    const wxString askForCA =
        "You must specify the SSLCAFile in the settings when connecting to 127.0.0.1:%d. In the client right click USB "
        "Hubs->Advanced Settings->Certificate Authority File";
    struct Case {
        const char* what;
        TransportSettings settings;
        int port;
        wxString text;
    };
    const Case cases[] = {
        {"no CA file, also without a client certificate", tlsSettings("", ""), trusted->port(),
         wxString::Format(askForCA, trusted->port())},
        {"an unreadable CA file", tlsSettings("", pki("missing.crt")), trusted->port(),
         wxString::Format("Error -0x3e00 loading CA certificate when connecting to 127.0.0.1:%d, PK - Read/write of "
                          "file failed. Double-check the setting USB Hubs->Advanced Settings->Certificate Authority "
                          "File",
                          trusted->port())},
        {"no client certificate entry for this server", tlsSettings("10.0.0.5:17601|a.pem"), trusted->port(),
         "Invalid SSLClientCert path 10.0.0.5:17601|a.pem"},
        {"an unreadable client certificate", tlsSettings(pki("missing.pem")), trusted->port(),
         wxString::Format("Error -0x3e00 loading client certificate when connecting to 127.0.0.1:%d, PK - Read/write "
                          "of file failed",
                          trusted->port())},
        {"a server certificate from a CA we do not trust", tlsSettings(), rogue->port(),
         wxString::Format("Error -0x2700 during SSL handshake when connecting to 127.0.0.1:%d, X509 - Certificate "
                          "verification failed, e.g. CRL, CA or signature check failed",
                          rogue->port())},
        {"nothing listening", tlsSettings(), closed,
         wxString::Format("Error -0x0044 calling ssl net connect to 127.0.0.1:%d, NET - The connection to the given "
                          "server / port failed",
                          closed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCPTransport transport(c.settings, platform::kInvalidSocket, "127.0.0.1", c.port, true);
        EXPECT_EQ(transport.connect(), c.text);
        EXPECT_EQ(transport.getPeerCertificateDetails(), "");
        // A transport whose set-up failed neither reads nor writes.
        MessagePtr ping(newMessage(0));
        ping->type = 10;
        EXPECT_FALSE(transport.sendMsg(ping.get()));
        EXPECT_EQ(transport.close(), -1);
        transport.freeSSL();
    }
}

TEST_F(TlsTransportTest, AProtectedClientKeyAsksForItsPasswordAndRemembersTheOneThatWorked)
{
    auto hub = qotest::startTlsHub("server.pem", true);
    ASSERT_TRUE(hub);
    const std::string path = copyOf("client.pem", "client-remembered.pem");
    PasswordAnswerer answers({"wrong", "s3cret"});
    {
        TCPTransport transport(tlsSettings(path), platform::kInvalidSocket, "127.0.0.1", hub->port(), true);
        EXPECT_EQ(connectAnswering(transport), "");
        EXPECT_EQ(answers.asked(), 2);
        EXPECT_EQ(answers.prompt, "Enter the SSL certificate password:");
        EXPECT_TRUE(logged(log_, "Using ClientSSLCert at " + path));
        EXPECT_TRUE(logged(log_, "Password is required for Client Certificate " + path));
        EXPECT_TRUE(logged(log_, "Invalid password for Client Certificate " + path));
        // The link carries frames both ways: the server answers the login.
        MessagePtr login(newMessage(128));
        login->type = 0;
        ASSERT_TRUE(transport.sendMsg(login.get()));
        MessagePtr ack = transport.readMsg();
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->type, 1);
        transport.close();
        transport.freeSSL();
    }
    {
        // The same certificate later: the password that worked is used without asking.
        TCPTransport transport(tlsSettings("127.0.0.1:1|other.pem," + path), platform::kInvalidSocket, "127.0.0.1",
                               hub->port(), true);
        EXPECT_EQ(connectAnswering(transport), "");
        EXPECT_EQ(answers.asked(), 2);
        transport.close();
        transport.freeSSL();
    }
    for (const wxString& m : log_.messages()) EXPECT_FALSE(m.Contains("s3cret")) << m;
}

TEST_F(TlsTransportTest, AClientKeyPasswordIsAskedThreeTimesAtMost)
{
    auto hub = qotest::startTlsHub("server.pem", true);
    ASSERT_TRUE(hub);
    struct Case {
        std::vector<wxString> replies;
        const char* file;
        const char* text;
        int asked;
    };
    const Case cases[] = {
        {{"wrong", "wrong", "wrong", "s3cret"}, "client-wrong.pem", "Error: Password incorrect for client certificate %s",
         3},
        {{}, "client-cancelled.pem", "Error, password required for certificate %s, but none provided", 3},
        // A reply longer than 64 characters counts as none.
        {{wxString('x', 65), "s3cret"}, "client-long.pem", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = copyOf("client.pem", c.file);
        PasswordAnswerer answers(c.replies);
        TCPTransport transport(tlsSettings(path), platform::kInvalidSocket, "127.0.0.1", hub->port(), true);
        EXPECT_EQ(connectAnswering(transport), c.text[0] ? wxString::Format(c.text, path) : wxString());
        EXPECT_EQ(answers.asked(), c.asked);
        transport.close();
        transport.freeSSL();
    }
    // A server that demands a client certificate refuses a client without one.
    TCPTransport transport(tlsSettings(), platform::kInvalidSocket, "127.0.0.1", hub->port(), true);
    EXPECT_TRUE(transport.connect().StartsWith("Error -0x")) << "handshake refused";
    transport.freeSSL();
}

TEST_F(TlsTransportTest, AHandshakeEndsWhenTheServerIsSilentOrSpeaksNoTls)
{
    struct Case {
        const char* what;
        const char* answer;  // null: the server never answers
    };
    for (const Case c : {Case{"silent", nullptr}, Case{"garbage", "HTTP/1.0 400 Bad Request\r\n\r\n"}}) {
        SCOPED_TRACE(c.what);
        qotest::Listener listener;
        TransportSettings settings = tlsSettings();
        settings.tlsReadTimeoutMs = 300;
        TCPTransport transport(settings, platform::kInvalidSocket, "127.0.0.1", listener.port(), true);
        std::thread server([&] {
            const int fd = listener.accept();
            if (c.answer) ::send(fd, c.answer, strlen(c.answer), MSG_NOSIGNAL);
            char sink[4096];
            while (::recv(fd, sink, sizeof sink, 0) > 0) {
            }
            ::close(fd);
        });
        const wxString text = transport.connect();
        if (!c.answer)
            EXPECT_EQ(text, wxString::Format("Error -0x6800 during SSL handshake when connecting to 127.0.0.1:%d, SSL - "
                                             "The operation timed out",
                                             listener.port()));
        else
            EXPECT_TRUE(text.StartsWith("Error -0x") && text.Contains(" during SSL handshake when connecting to "))
                << text;
        EXPECT_EQ(transport.close(), -1);
        transport.freeSSL();  // closes the socket: the server's read ends
        server.join();
    }
}

// A close while the handshake waits for a silent server ends the connect at once.
TEST_F(TlsTransportTest, ACloseDuringTheHandshakeEndsIt)
{
    qotest::Listener listener;
    TransportSettings settings = tlsSettings();
    settings.tlsReadTimeoutMs = 60000;
    TCPTransport transport(settings, platform::kInvalidSocket, "127.0.0.1", listener.port(), true);
    std::atomic<bool> done{false};
    std::atomic<int> connector{0};
    wxString text;
    std::thread connecting([&] {
        connector = qotest::currentThreadId();
        text = transport.connect();
        done = true;
    });
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    // The close comes while the handshake waits for the server's answer.
    EXPECT_TRUE(qotest::waitUntil([&] { return connector && qotest::threadWaitsInSystemCall(connector); },
                                  std::chrono::seconds(20)));
    EXPECT_EQ(transport.close(), -1);
    EXPECT_TRUE(qotest::waitUntil([&] { return done.load(); }, std::chrono::seconds(20)));
    connecting.join();
    EXPECT_TRUE(text.StartsWith("Error -0x") && text.Contains(" during SSL handshake when connecting to ")) << text;
    transport.freeSSL();
    ::close(peer);
}

// A server that sends its handshake a byte now and then never lets the handshake time out;
// a close of its connection (a removed hub, the program's exit) ends the connect all the same.
TEST_F(TlsTransportTest, ACloseEndsAConnectionWhoseHandshakeCreepsAlong)
{
    qotest::SettingsApplication app;
    ClientDriverSlot slot{nullptr};
    qotest::ConnectionRecorder recorder;
    qotest::Listener listener;
    std::atomic<bool> stop{false};
    std::atomic<bool> accepted{false};
    std::thread server([&] {
        const int fd = listener.accept();
        accepted = true;
        // A handshake record that announces 16 KiB, one byte every 50 ms.
        const unsigned char head[] = {0x16, 0x03, 0x03, 0x40, 0x00};
        for (size_t i = 0; !stop && i < 16389; ++i) {
            const unsigned char b = i < sizeof head ? head[i] : 0x02;
            if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(fd);
    });
    TransportSettings settings = tlsSettings();
    settings.tlsReadTimeoutMs = 2000;
    Connection connection(1, new TCPTransport(settings, platform::kInvalidSocket, "127.0.0.1", listener.port(), true),
                          "lookup-name", slot, &app);
    connection.start();
    ASSERT_TRUE(pumpUntil([&] { return accepted && recorder.reached(1, 4); }, 20000));
    pumpFor(2500);  // longer than the read time-out: the handshake still goes on
    EXPECT_FALSE(recorder.reached(1, 8));
    ThreadEventBus::postInt(EVT_CLOSE_CONNECTION, 1);
    EXPECT_TRUE(pumpUntil([&] { return recorder.reached(1, 8); }, 20000)) << "the close waited for the handshake";
    stop = true;
    server.join();
}

// A socket that a server opened to us: we are the TLS client on it, in the constructor.
class AcceptedTlsSocket {
public:
    explicit AcceptedTlsSocket(const std::string& certFile)
    {
        testhub::TlsSettings tls;
        tls.certFile = pki(certFile);
        std::string error;
        EXPECT_TRUE(config_.load(tls, error)) << error;
        qotest::Listener listener;
        clientFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(listener.port()));
        EXPECT_EQ(::connect(clientFd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const int serverFd = listener.accept();
        server_ = std::thread([this, serverFd] {
            std::string e;
            stream_ = config_.accept(serverFd, 10000, e);
        });
    }
    ~AcceptedTlsSocket()
    {
        if (server_.joinable()) server_.join();
    }
    int clientSocket() const { return clientFd_; }
    // The server side once its handshake ended; null when it failed.
    testhub::HubStream* server()
    {
        if (server_.joinable()) server_.join();
        return stream_.get();
    }

private:
    testhub::TlsServerConfig config_;
    int clientFd_ = -1;
    std::thread server_;
    std::unique_ptr<testhub::HubStream> stream_;
};

// Keeps every key password request unanswered, as a prompt that nobody has answered yet.
class UnansweredPrompts {
public:
    UnansweredPrompts() { bindings_.bind(EVT_ASK_KEY_PASSWORD, &UnansweredPrompts::onAsk, this); }
    ~UnansweredPrompts() { answerAll(); }
    int asked() const { return asked_; }
    // The user answers at last, with nothing.
    void answerAll()
    {
        for (const GetPasswordPayload& ask : held_) ReplySlot::answer(ask, nullptr);
        held_.clear();
    }

private:
    void onAsk(wxThreadEvent& e)
    {
        GetPasswordPayload ask;
        if (!ThreadEventBus::takePayload(e, ask)) return;
        held_.push_back(ask);
        ++asked_;
    }
    std::vector<GetPasswordPayload> held_;
    int asked_ = 0;
    ThreadEventBindings bindings_;
};

// A set-up waiting for a key password stops waiting when its transport is closed (a removed
// hub) or its accepted socket is shut down (the TLS reverse listener's stop, which may run on
// the very thread that shows the prompt): before, the close or the stop waited for the user,
// and the graphical client froze. The prompt's late answer is harmless.
TEST_F(TlsTransportTest, ASetUpWaitingForAKeyPasswordEndsWhenItsConnectionGoes)
{
    auto hub = qotest::startTlsHub("server.pem", true);
    ASSERT_TRUE(hub);
    const std::string path = copyOf("client.pem", "client-unanswered.pem");
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "a socket a server opened" : "an outgoing connect");
        UnansweredPrompts prompts;
        std::unique_ptr<AcceptedTlsSocket> peer;
        if (accepted) peer = std::make_unique<AcceptedTlsSocket>("server.pem");
        std::unique_ptr<TCPTransport> transport;
        if (!accepted)
            transport = std::make_unique<TCPTransport>(tlsSettings(path), platform::kInvalidSocket, "127.0.0.1",
                                                       hub->port(), true);
        std::atomic<bool> done{false};
        wxString text;
        std::thread setUp([&] {
            if (accepted)
                transport = std::make_unique<TCPTransport>(tlsSettings(path), peer->clientSocket(), "127.0.0.1", 1, true);
            else
                text = transport->connect();
            done = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return prompts.asked() == 1; }, 20000));
        if (accepted)
            platform::shutdownSocket(peer->clientSocket());
        else
            transport->close();
        EXPECT_TRUE(pumpUntil([&] { return done.load(); }, 20000)) << "the set-up still waits for the user";
        while (!done) {
            prompts.answerAll();
            pumpFor(100);
        }
        setUp.join();
        prompts.answerAll();
        EXPECT_EQ(prompts.asked(), 1) << "asked again after its connection went";
        if (!accepted) {
            EXPECT_FALSE(text.empty());
        }
        transport->close();
        transport->freeSSL();
    }
}

TEST_F(TlsTransportTest, ASocketAServerOpenedCarriesFramesAndGarbageEndsOnlyItsReads)
{
    AcceptedTlsSocket link("server.pem");
    TCPTransport transport(tlsSettings(), link.clientSocket(), "127.0.0.1", 17599, true);
    EXPECT_FALSE(transport.needsConnect());
    EXPECT_EQ(transport.getPeerAddressString(), "127.0.0.1");
    EXPECT_TRUE(transport.getPeerCertificateDetails().Contains("CN=localhost"));
    testhub::HubStream* server = link.server();
    ASSERT_NE(server, nullptr);

    MessagePtr ping(newMessage(0));
    ping->type = 10;
    ASSERT_TRUE(transport.sendMsg(ping.get()));
    uint8_t wire[41] = {};
    size_t got = 0;
    while (got < sizeof wire) {
        const long n = server->readSome(wire + got, sizeof wire - got, 5000);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_EQ(qotest::Bytes(wire, wire + 41), qotest::concat({qotest::hex("00000000 21000000 0a"), qotest::Bytes(32, 0)}));
    ASSERT_TRUE(server->writeAll(wire, sizeof wire));
    MessagePtr back = transport.readMsg();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type, 10);

    // Bytes that are no TLS record, straight onto the socket.
    const char garbage[] = "\x17\x03\x03\x00\x10not a tls record";
    ASSERT_GT(::send(server->fd(), garbage, sizeof garbage - 1, MSG_NOSIGNAL), 0);
    EXPECT_EQ(transport.readMsg(), nullptr);
    EXPECT_LT(transport.getLastError(), 0);
    EXPECT_TRUE(logged(log_, "Connection 0 ")) << "the failed read is logged";
    EXPECT_EQ(transport.close(), 0);
    EXPECT_EQ(transport.close(), -1);
    transport.freeSSL();
}

// Frames around the size of one TLS record and far beyond it, stored (random bytes) and
// compressed, cross the link and come back byte for byte, in order. A write takes one record,
// so the frame's head leaves joined with only the first record's part of the body; a frame one
// byte longer than a record ends with a write, and on the way back a read, of a single byte,
// which is a count like any other.
TEST_F(TlsTransportTest, FramesOfEverySizeAroundARecordArriveWhole)
{
    AcceptedTlsSocket link("server.pem");
    TCPTransport transport(tlsSettings(), link.clientSocket(), "127.0.0.1", 17599, true);
    testhub::HubStream* server = link.server();
    ASSERT_NE(server, nullptr);
    std::atomic<bool> echoing{true};
    std::thread echo([&] {
        std::vector<uint8_t> piece(1 << 16);
        while (echoing) {
            const long n = server->readSome(piece.data(), piece.size(), 200);
            if (n < 0 || (n > 0 && !server->writeAll(piece.data(), static_cast<size_t>(n)))) return;
        }
    });

    std::mt19937 random(11);
    std::vector<qotest::Bytes> sent;
    for (const uint32_t total : {16375u, 16376u, 16377u, 16383u, 16384u, 16385u, 32760u, 32768u, 65569u, 1048581u}) {
        for (const bool compressible : {false, true}) {
            MessagePtr msg(newMessage(total - kMessageHeaderSize));
            msg->type = 19;
            uint8_t* p = messageBytes(msg.get());
            for (uint32_t i = kMessageHeaderSize; i < total; ++i)
                p[i] = compressible ? static_cast<uint8_t>(i / 97) : static_cast<uint8_t>(random());
            sent.push_back(qotest::bytesOf(msg.get()));
        }
    }
    std::atomic<bool> allSent{false};
    std::thread writer([&] {
        bool ok = true;
        for (const qotest::Bytes& bytes : sent) ok = ok && transport.sendMsg(qotest::messageFrom(bytes).get());
        allSent = ok;
    });
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "message " << i << " of " << sent[i].size() << " bytes");
        MessagePtr back = transport.readMsg();
        if (!back) {
            ADD_FAILURE() << "the link ended";
            transport.close();  // the writer may wait for a reader that is gone
            break;
        }
        EXPECT_TRUE(qotest::bytesOf(back.get()) == sent[i]);
    }
    writer.join();
    EXPECT_TRUE(allSent);
    echoing = false;
    transport.close();  // the server's read ends with the stream
    echo.join();
    transport.freeSSL();
}

TEST_F(TlsTransportTest, ASocketAServerOpenedWithAnUntrustedCertificateIsLoggedAndNeverUsed)
{
    AcceptedTlsSocket link("rogue-server.pem");
    TCPTransport transport(tlsSettings(), link.clientSocket(), "127.0.0.1", 17599, true);
    EXPECT_FALSE(transport.needsConnect());
    EXPECT_TRUE(log_.contains("Reverse SSL Error -0x2700 during SSL handshake when connecting to 127.0.0.1:17599, "
                              "X509 - Certificate verification failed, e.g. CRL, CA or signature check failed"));
    EXPECT_EQ(link.server(), nullptr);
    MessagePtr ping(newMessage(0));
    ping->type = 10;
    EXPECT_FALSE(transport.sendMsg(ping.get()));
    EXPECT_EQ(transport.readMsg(), nullptr);
    transport.freeSSL();
    EXPECT_EQ(transport.close(), -1) << "freeSSL closed the socket";
}

// An outgoing TLS session connects to an IPv6 address also in the square brackets it has when
// written with a port, and its socket sends small writes at once, as plain sockets do: a
// message longer than one TLS record is two writes, and the second must not wait for the
// first's acknowledgement.
TEST_F(TlsTransportTest, AnOutgoingSessionConnectsToItsHostAndSendsSmallWritesAtOnce)
{
    struct Case {
        const char* listenOn;
        const char* host;
    };
    for (const Case c : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::1", "[::1]"}}) {
        SCOPED_TRACE(c.host);
        testhub::HubOptions options;
        testhub::TlsSettings tls;
        tls.certFile = pki("server.pem");
        options.tls = tls;
        testhub::HubServer hub(std::move(options));
        std::string error;
        ASSERT_TRUE(hub.listen(c.listenOn, 0, error)) << error;
        TlsSessionSettings settings;
        settings.caFile = wxString::FromUTF8(pki("ca.crt"));
        settings.connectTimeoutMs = 3000;
        TlsSession session(c.host, hub.port(), settings);
        ASSERT_EQ(session.connect(), "");
        int noDelay = 0;
        socklen_t length = sizeof noDelay;
        ASSERT_EQ(getsockopt(session.socket(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
        EXPECT_NE(noDelay, 0);
        session.closeNotify();
        session.release(true);
    }
}

// Closing a TLS transport wakes a read waiting on another thread at once.
TEST_F(TlsTransportTest, CloseEndsAWaitingReadWithoutItsTimeout)
{
    auto hub = qotest::startTlsHub("server.pem");
    ASSERT_TRUE(hub);
    TransportSettings settings = tlsSettings();
    settings.tlsReadTimeoutMs = 60000;
    TCPTransport transport(settings, platform::kInvalidSocket, "127.0.0.1", hub->port(), true);
    ASSERT_EQ(transport.connect(), "");
    std::atomic<bool> ended{false};
    std::atomic<int> readerId{0};
    int32_t result = 0;
    int error = 0;
    std::thread reader([&] {
        readerId = qotest::currentThreadId();
        char byte;
        result = transport.sslRecv(&byte, 1);
        error = platform::lastSocketError();
        ended = true;
    });
    // The close comes while the receive waits.
    EXPECT_TRUE(qotest::waitUntil([&] { return readerId && qotest::threadWaitsInSystemCall(readerId); },
                                  std::chrono::seconds(20)));
    EXPECT_EQ(transport.close(), -1);
    ASSERT_TRUE(qotest::waitUntil([&] { return ended.load(); }, std::chrono::seconds(20)));
    reader.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, platform::kWSAEINTR);
    transport.freeSSL();
}

}  // namespace
