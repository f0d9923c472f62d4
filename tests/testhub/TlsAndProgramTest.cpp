/*
 * Tests the hub's TLS sessions, its command-line parser and help text, and the built testhub
 * program. The TLS cases run a HubServer in this process and play the client end with
 * TlsClientConfig: the fixture writes a fresh certificate and key, a socket is connected or
 * accepted, and handshake wraps it in a TlsStream for HubTestClient. The parser cases compare the
 * resulting options field by field and open no socket, except that the encrypted-key case also
 * listens with what it parsed. The last case starts the program as a child process, learns its
 * port from its first output line and follows a script to the exit code.
 */
#include <gtest/gtest.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <unistd.h>

#include "HubServer.h"
#include "HubTestClient.h"
#include "LoopbackSocket.h"
#include "MessageType.h"
#include "TestHubProgram.h"
#include "TlsStream.h"
#include "support/ProcessRunner.h"
#include "support/TestMachine.h"

namespace testhub {
namespace {

// A TLS client that trusts the test certificate, for the client end of TLS sessions.
class TlsClientConfig {
public:
    explicit TlsClientConfig(const std::string& caFile)
    {
        // All four contexts are initialised before any step that can fail, so the destructor can
        // free them whatever the value of ok.
        mbedtls_ssl_config_init(&config);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&ca);
        // The chain stops at the first failure and leaves ok false. Comparing the parse result
        // with 0 also rejects a partly read file, for which mbedtls returns a positive count.
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
             mbedtls_x509_crt_parse_file(&ca, caFile.c_str()) == 0 &&
             mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                         MBEDTLS_SSL_PRESET_DEFAULT) == 0;
        // The config stores pointers to drbg and ca, not copies, so this object must stay in place
        // and outlive every stream that uses the config.
        mbedtls_ssl_conf_rng(&config, mbedtls_ctr_drbg_random, &drbg);
        mbedtls_ssl_conf_ca_chain(&config, &ca, nullptr);
        mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_REQUIRED);
    }
    ~TlsClientConfig()
    {
        mbedtls_x509_crt_free(&ca);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        mbedtls_ssl_config_free(&config);
    }

    mbedtls_ssl_config config;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt ca;
    bool ok = false;
};

class TlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = qotest::newScratchDir("tls");
        // A self-signed certificate is its own issuer, so the same cert.pem serves the hub as its
        // certificate and the client as its CA. With -nodes the key is written unencrypted, which
        // is why the options below need no password.
        qotest::ProcessResult made = qotest::runProcess(
            "/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                 "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj",
                                 "/CN=testhub"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        options.deadlineMs = 20000;
        options.tls = TlsSettings{dir + "/cert.pem", dir + "/key.pem", "", "", false};
    }

    // A failed handshake is recorded but does not stop the test: the caller still gets a non-null
    // client. That client's stream uses the config passed in, so the config must be declared
    // before it and destroyed after it.
    std::unique_ptr<HubTestClient> handshake(int fd, TlsClientConfig& client)
    {
        auto stream = std::make_unique<TlsStream>(fd, &client.config);
        EXPECT_TRUE(stream->handshake(10000)) << stream->error();
        return std::make_unique<HubTestClient>(std::move(stream));
    }

    std::string dir;
    HubOptions options;
};

TEST_F(TlsTest, ServesTheSessionInTheServerRoleInBothModes)
{
    TlsClientConfig client(dir + "/cert.pem");
    ASSERT_TRUE(client.ok);
    for (bool connectOut : {false, true}) {
        SCOPED_TRACE(connectOut ? "connect out" : "listen");
        HubServer hub(options);
        std::string error;
        int fd = -1;
        // Only the direction of the TCP connection changes here. The test accepts the socket, yet
        // still takes the TLS client role, so the hub must act as the TLS server on a connection
        // it opened itself.
        if (connectOut) {
            uint16_t port = 0;
            int listener = listenLoopback("127.0.0.1", 0, port, error);
            ASSERT_GE(listener, 0) << error;
            // The server's handshake waits for ours, so it runs while we accept.
            std::thread opener([&] { EXPECT_TRUE(hub.connectTo("127.0.0.1", port, error)) << error; });
            std::string peer;
            fd = acceptConnection(listener, 5000, peer, error);
            // A failed accept gives a null pointer instead of an early return, because leaving the
            // scope with the thread still joinable would call std::terminate. The assertion on tls
            // therefore comes after the join.
            auto tls = fd >= 0 ? handshake(fd, client) : nullptr;
            opener.join();
            ::close(listener);
            ASSERT_TRUE(tls);
            EXPECT_TRUE(tls->logIn());
        } else {
            ASSERT_TRUE(hub.listen("127.0.0.1", 0, error)) << error;
            fd = connectLoopback("127.0.0.1", hub.port(), 5000, error);
            ASSERT_GE(fd, 0) << error;
            auto tls = handshake(fd, client);
            std::optional<HubMessage> ack = tls->logIn();
            ASSERT_TRUE(ack);
            EXPECT_EQ(ack->text(34, 128), "Hub A");
        }
    }
}

TEST_F(TlsTest, RefusesAMissingCertificate)
{
    options.tls->certFile = dir + "/missing.pem";
    HubServer hub(options);
    std::string error;
    EXPECT_FALSE(hub.listen("127.0.0.1", 0, error));
    EXPECT_NE(error.find("missing.pem"), std::string::npos) << error;
}

TEST_F(TlsTest, ReadsAnEncryptedKeyWithThePasswordFromAFile)
{
    qotest::ProcessResult made = qotest::runProcess(
        "/usr/bin/openssl", {"ec", "-in", dir + "/key.pem", "-out", dir + "/locked.pem", "-aes256", "-passout",
                             "pass:s3cret"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The file ends in a newline and the expected password does not, so the parser has to drop the
    // line end.
    qotest::writeFile(dir + "/password.txt", "s3cret\n");
    std::string error;
    std::optional<TestHubCommandLine> line = parseTestHubCommandLine(
        {"--listen", "127.0.0.1:0", "--tls-cert", dir + "/cert.pem", "--tls-key", dir + "/locked.pem",
         "--tls-key-password-file", dir + "/password.txt"},
        error);
    ASSERT_TRUE(line) << error;
    ASSERT_TRUE(line->options.tls);
    EXPECT_EQ(line->options.tls->keyPassword, "s3cret");
    // Listening with the right password succeeds and with the wrong one fails, which shows that
    // the key is decrypted when listening starts. The std::string in the comparison makes it
    // compare text, not pointers.
    for (const char* password : {"s3cret", "wrong"}) {
        SCOPED_TRACE(password);
        HubOptions o = line->options;
        o.deadlineMs = 5000;
        o.tls->keyPassword = password;
        HubServer hub(o);
        EXPECT_EQ(hub.listen("127.0.0.1", 0, error), std::string(password) == "s3cret") << error;
    }
}

TEST(CommandLineTest, ReadsModesModelAndDevices)
{
    std::string error;
    std::optional<TestHubCommandLine> line = parseTestHubCommandLine(
        {"--listen", "127.0.0.1:0", "--connect", "[::1]:17600", "--name", "Hub Q", "--version", "2.4.3",
         "--protocol", "7", "--device", "addr=12,kind=interrupt,vid=0x0471,pid=0x0815,product=Pad,speed=1",
         "--deadline", "1500", "--sessions", "2", "--frame", "lz4", "--tls-cert", "c.pem"},
        error);
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->listenHost, "127.0.0.1");
    ASSERT_EQ(line->connectTargets.size(), 1u);
    // The brackets keep the address's own colons apart from the one before the port: "[::1]:17600"
    // splits into "::1" and 17600.
    EXPECT_EQ(line->connectTargets[0].first, "::1");
    EXPECT_EQ(line->connectTargets[0].second, 17600);
    const HubOptions& o = line->options;
    EXPECT_EQ(o.settings.name, "Hub Q");
    EXPECT_EQ(o.settings.minor, 4);
    EXPECT_EQ(o.settings.revision, 3);
    EXPECT_EQ(o.settings.protocolVersion, 7);
    ASSERT_EQ(o.devices.size(), 1u);
    EXPECT_EQ(o.devices[0].address, 12u);
    EXPECT_EQ(o.devices[0].kind, DeviceKind::Interrupt);
    EXPECT_EQ(o.devices[0].vendorId, 0x0471);
    EXPECT_EQ(o.devices[0].speed, 1);
    EXPECT_EQ(o.deadlineMs, 1500u);
    EXPECT_EQ(o.maxSessions, 2);
    EXPECT_EQ(o.frameMode, FrameMode::LZ4);
    // The certificate option alone switches TLS on; no key was given on this command line.
    ASSERT_TRUE(o.tls);
    EXPECT_EQ(o.tls->certFile, "c.pem");

    // In order: no mode at all, a missing port, device address 0, an unknown device kind, an
    // unknown option, a version with a single part, and a negative deadline.
    for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
             {}, {"--listen", "127.0.0.1"}, {"--listen", "127.0.0.1:0", "--device", "addr=0"},
             {"--listen", "127.0.0.1:0", "--device", "kind=scanner"}, {"--listen", "127.0.0.1:0", "--bogus"},
             {"--listen", "127.0.0.1:0", "--version", "5"}, {"--listen", "127.0.0.1:0", "--deadline", "-1"}}) {
        EXPECT_FALSE(parseTestHubCommandLine(bad, error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(ProgramTest, HelpDocumentsModesDevicesAndScripts)
{
    const std::string help = testHubHelpText();
    for (const char* topic : {"--listen HOST:PORT", "--connect HOST:PORT", "--tls-cert", "--deadline", "--device SPEC",
                              "loopback", "interrupt", "send TYPE", "expect TYPE", "silent", "close", "sleep MS",
                              "fault PRESET", "plen-wrap", "stop-reading", "JSON"})
        EXPECT_NE(help.find(topic), std::string::npos) << topic;
}

TEST(ProgramTest, RunsAScriptAgainstAClientAndStops)
{
    const std::string program = qotest::binPath("testhub");
    if (access(program.c_str(), X_OK) != 0)
        GTEST_SKIP() << "testhub is not built";
    qotest::ProcessResult help = qotest::runProcess(program, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: testhub"), std::string::npos);
    qotest::ProcessResult refused = qotest::runProcess(program, {"--listen", "192.0.2.1:0"});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("not a loopback address"), std::string::npos) << refused.err;

    const std::string dir = qotest::newScratchDir("program");
    qotest::writeFile(dir + "/script.txt", "expect LOGIN\nexpect CLIENT_READY\nsend SERVER_NOTICE text=bye\nclose\n");
    // With one session allowed, the program ends by itself once the scripted session closes, so
    // the wait below can expect exit code 0.
    qotest::BackgroundProcess hub(program, {"--listen", "127.0.0.1:0", "--sessions", "1", "--deadline", "10000",
                                            "--device", "addr=7", "--script", dir + "/script.txt"});
    std::string out;
    // Waiting for the newline ensures the port number has arrived whole, since output may come in
    // pieces.
    ASSERT_TRUE(qotest::waitUntil([&] { return (out = hub.out()).find('\n') != std::string::npos; },
                                  std::chrono::milliseconds(5000)));
    ASSERT_EQ(out.rfind("PORT ", 0), 0u) << out;
    // Skips the five characters of "PORT "; stoi stops at the line end, so "PORT 40123\n" gives
    // 40123.
    HubTestClient client(static_cast<uint16_t>(std::stoi(out.substr(5))));
    ASSERT_TRUE(client.logIn());
    std::optional<HubMessage> notice = client.waitFor(MSG_SERVER_NOTICE);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->text(33, 4), "bye");
    EXPECT_TRUE(client.waitClosed());
    // Waiting for the exit first means the session's records have been written before the output
    // is searched.
    EXPECT_EQ(hub.wait(std::chrono::milliseconds(5000)), 0);
    EXPECT_NE(hub.out().find("\"name\":\"MSG_SERVER_NOTICE\""), std::string::npos);
}

}  // namespace
}  // namespace testhub
