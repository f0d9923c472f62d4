// The script's requests as they leave for the server, and the server's replies into the script.

#include "AdminTestSupport.h"

#include "admin/AdminCipher.h"
#include "admin/AdminRequestPoster.h"
#include "admin/RemoteExecBlock.h"
#include "core/EncryptedRequest.h"
#include "core/RemoteExecResponse.h"

namespace {

using admintest::AdminRun;
using admintest::LogLines;

// The encrypted requests posted for the server, in order.
class RequestEvents {
public:
    // Both kinds of request go to one handler, so posted keeps the order in which they arrive
    // across the two.
    RequestEvents()
    {
        bindings_.bind(EVT_REMOTE_EXEC, &RequestEvents::onEvent, this);
        bindings_.bind(EVT_SET_ADMIN_PASSWORD, &RequestEvents::onEvent, this);
    }

    // The bytes are kept as they were posted, still encrypted, because which password opens them
    // is part of what the tests check.
    struct Posted {
        int id;
        uint16_t connectionId;
        std::vector<uint8_t> bytes;
    };
    std::vector<Posted> posted;

    // The plaintext of request i under password.
    std::vector<uint8_t> plain(size_t i, const wxString& password) const
    {
        // A request that was not posted makes at() throw, which fails the test instead of reading
        // past the end.
        std::vector<uint8_t> out;
        EXPECT_TRUE(AdminCipher::decrypt(posted.at(i).bytes.data(), posted.at(i).bytes.size(), password, out));
        return out;
    }

private:
    void onEvent(wxThreadEvent& event)
    {
        // Skipping lets other handlers of the same event see it as well, so recording doesn't take
        // the request away from them.
        event.Skip();
        EncryptedRequest request;
        // Only the first length bytes of the payload's data belong to the request. An event whose
        // payload can't be taken is left out of posted.
        if (ThreadEventBus::takePayload(event, request))
            posted.push_back({event.GetId(), request.connectionId,
                              std::vector<uint8_t>(request.data, request.data + request.length)});
    }

    // Declared last and so destroyed first, while posted, which the handler appends to, still
    // exists.
    ThreadEventBindings bindings_;
};

// The recorder is declared before the run, so it is listening when the run is built and outlives
// it. The run's password and connection, s3cret! and 7, are also the defaults of the reply
// helpers, so a plain reply() counts as coming from this run's server.
class AdminRequestsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run.start());
        // Whatever the start posted is delivered first and then forgotten, so index 0 is the first
        // request of the test itself.
        drainEventLoop();
        events.posted.clear();
    }

    // The server's reply of these texts, encrypted with password.
    void reply(const RemoteExecBlock& block, const wxString& password = "s3cret!")
    {
        const std::vector<uint8_t> plain = block.encode();
        replyBytes(plain, password);
    }
    // Takes raw plaintext so that malformed blocks can be sent too. The event is posted and the
    // loop drained before returning, so a caller can look at the script's state and the log at
    // once. A failed ASSERT in here ends only this helper, not the test that called it.
    void replyBytes(const std::vector<uint8_t>& plain, const wxString& password = "s3cret!", uint16_t connectionId = 7)
    {
        std::vector<uint8_t> encrypted;
        ASSERT_TRUE(AdminCipher::encrypt(plain.data(), plain.size(), password, encrypted));
        RemoteExecResponse response;
        response.assign(encrypted.data(), uint32_t(encrypted.size()));
        response.connectionId = connectionId;
        ThreadEventBus::postPayload(EVT_REMOTE_EXEC_RESPONSE, response);
        drainEventLoop();
    }

    RequestEvents events;
    AdminRun run{admintest::sourcePath("tests/admin/fixtures/AdminBundle.xrc"), "s3cret!", true};
};

TEST_F(AdminRequestsTest, RemoteExecPostsTheBlockEncryptedWithThePassword)
{
    // The closing 1 gives eval a known result, so a script that fails midway is noticed. Texts
    // left out of the call are sent as empty ones.
    ASSERT_EQ(run.eval("RemoteExec(\"abc\", \"d\"); RemoteExec(\"abc\", \"d\", \"\"); RemoteExec(\"one\"); 1"), "1");
    drainEventLoop();
    ASSERT_EQ(events.posted.size(), 3u);
    EXPECT_EQ(events.posted[0].id, EVT_REMOTE_EXEC);
    EXPECT_EQ(events.posted[0].connectionId, 7);
    EXPECT_EQ(events.plain(0, "s3cret!"),
              (std::vector<uint8_t>{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63, 0x64}));
    // This holds because the vector is fixed and nothing random goes into a message.
    EXPECT_EQ(events.posted[1].bytes, events.posted[0].bytes) << "the same texts give the same bytes";
    EXPECT_EQ(events.plain(2, "s3cret!"), (RemoteExecBlock{"one", "", ""}.encode()));
}

// A request larger than one message to the server carries would end the connection, and with
// it every device in use there: it is not sent. One of the largest size goes.
TEST_F(AdminRequestsTest, ARequestLargerThanOneMessageCarriesIsNotSent)
{
    LogLines log;
    const size_t largest = AdminRequestPoster::kMaxRequestBytes;
    EXPECT_EQ(largest, 52428767u);
    // The text is doubled inside the script up to 67108864 characters, the first power of two not
    // below 60000000. SubStr then cuts both sizes from it, so the big text never has to be part of
    // the script source.
    ASSERT_EQ(run.eval("var big = \"x\"; while (big.size() < 60000000) { big += big }; 1"), "1");
    // The 12 bytes are the block's three counts. A text of 52428755 gives exactly 52428767 bytes,
    // the largest allowed, and one more character gives 52428768. The size that fits must come
    // first: the log is not cleared between rounds, and that round expects it empty.
    for (const size_t text : {largest - 12, largest - 12 + 1}) {
        SCOPED_TRACE(text);
        events.posted.clear();
        ASSERT_EQ(run.eval("RemoteExec(SubStr(big, 0, " + std::to_string(text) + ")); 1"), "1");
        drainEventLoop();
        if (text + 12 <= largest) {
            ASSERT_EQ(events.posted.size(), 1u);
            EXPECT_EQ(events.posted[0].bytes.size(), largest);
            EXPECT_TRUE(log.errors().empty());
        } else {
            EXPECT_TRUE(events.posted.empty());
            EXPECT_EQ(log.errors(), std::vector<wxString>{"RemoteExec refused: its request of 52428768 bytes is more than "
                                                          "one message to the server carries (52428767)"});
        }
    }
}

TEST_F(AdminRequestsTest, APasswordChangeTravelsUnderTheOldPasswordAndTheNewOneHoldsAtOnce)
{
    // Both calls are in one script, so the second shows that the new password holds without
    // waiting for any answer.
    ASSERT_EQ(run.eval("SetAdminPassword(\"n3w pw\"); RemoteExec(\"after\"); GetAdminPassword()"), "n3w pw");
    drainEventLoop();
    ASSERT_EQ(events.posted.size(), 2u);
    EXPECT_EQ(events.posted[0].id, EVT_SET_ADMIN_PASSWORD);
    EXPECT_EQ(events.posted[0].connectionId, 7);
    // The plaintext is the new password with a zero byte after it: six characters make seven
    // bytes.
    EXPECT_EQ(events.plain(0, "s3cret!"), (std::vector<uint8_t>{'n', '3', 'w', ' ', 'p', 'w', 0}));
    EXPECT_EQ(events.plain(1, "n3w pw"), (RemoteExecBlock{"after", "", ""}.encode()));

    // The empty password: one zero byte under the old one; its key is eight zero bytes.
    ASSERT_EQ(run.eval("SetAdminPassword(\"\"); GetAdminPassword()"), "");
    drainEventLoop();
    ASSERT_EQ(events.posted.size(), 3u);
    // The old password is by now the one set above. The index is 2 because this test doesn't clear
    // posted in between.
    EXPECT_EQ(events.plain(2, "n3w pw"), std::vector<uint8_t>{0});
}

TEST_F(AdminRequestsTest, APasswordTooLongForTheCipherIsRefusedAndNothingIsSent)
{
    admintest::MessageBoxRecorder boxes;
    // 56 one-byte characters are the 448 bits that Blowfish takes at most, and 57 is the first
    // length over it.
    const std::string longest(56, 'x'), tooLong(57, 'x');
    ASSERT_EQ(run.eval("SetAdminPassword(\"" + tooLong + "\"); GetAdminPassword()"), "s3cret!");
    drainEventLoop();
    EXPECT_TRUE(events.posted.empty());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].message, "The new password is too long (at most 56 characters)");
    EXPECT_EQ(boxes.boxes[0].style, 0x204);
    // The longest allowed password goes through, and the single request counted below is this one,
    // as the refused change posted none.
    ASSERT_EQ(run.eval("SetAdminPassword(\"" + longest + "\"); GetAdminPassword()"), longest);
    drainEventLoop();
    EXPECT_EQ(events.posted.size(), 1u);
}

TEST_F(AdminRequestsTest, RepliesCallTheFunctionTheyNameOrAreDroppedWithALogLine)
{
    // The two functions differ in how many arguments they take, so the record shows whether the
    // third text was passed on. An empty third text means a call with one argument.
    ASSERT_EQ(run.eval("global calls = []\n"
                       "def onOne(a) { calls.push_back(\"one:\" + a) }\n"
                       "def onTwo(a, b) { calls.push_back(\"two:\" + a + \"/\" + b) }\n"
                       "1"),
              "1");
    run.controller.bindReplies();
    LogLines log;
    // A reply ends in one of four ways: the function is called, the call fails in the script, the
    // name is refused before the script sees it, or, with an empty name, nothing happens and
    // nothing is logged. onOne with a third text fails because it is then called with two
    // arguments.
    struct Row {
        RemoteExecBlock block;
        const char* call;    // what the script recorded, empty: nothing
        const char* logged;  // the start of the error line, empty: none
    } rows[] = {
        {{"x", "onOne", ""}, "one:x", ""},
        {{"x", "onTwo", "y"}, "two:x/y", ""},
        // Texts of other languages reach the script as the server wrote them: UTF-8, and
        // bytes of an older code page that are not UTF-8.
        {{"Gr\xc3\xb6\xc3\x9f" "e", "onTwo", "\xe7\x8a\xb6\xe6\x80\x81"}, "two:Gr\xc3\xb6\xc3\x9f" "e/\xe7\x8a\xb6\xe6\x80\x81", ""},
        {{"Ger\xe4t l\xe4uft", "onOne", ""}, "one:Ger\xe4t l\xe4uft", ""},
        {{"x", "", "y"}, "", ""},
        {{"x", "onOne", "y"}, "", "handleRemoteExecResponse script failed, "},
        {{"x", "missing", ""}, "", "handleRemoteExecResponse script failed, "},
        {{"x", "DeleteFile(\"/etc/passwd\")", ""}, "", "handleRemoteExecResponse dropped a reply naming"},
        {{"x", "calls.clear()", ""}, "", "handleRemoteExecResponse dropped a reply naming"},
        // Names of the language and the host: the first text would run as code or on a file.
        {{"calls.push_back(\"evaluated\")", "eval", ""}, "", "handleRemoteExecResponse dropped a reply naming"},
        {{"/tmp/chosen", "DeleteFile", ""}, "", "handleRemoteExecResponse dropped a reply naming"},
        {{"new", "SetAdminPassword", ""}, "", "handleRemoteExecResponse dropped a reply naming"},
        {{"x", "print", ""}, "", "handleRemoteExecResponse dropped a reply naming"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.block.text2);
        // The log and the script's list are both emptied for each row, so what is found afterwards
        // comes from this reply alone.
        log.lines.clear();
        ASSERT_EQ(run.eval("calls.clear(); 1"), "1");
        reply(row.block);
        EXPECT_EQ(run.eval("join(calls, \",\")"), row.call);
        const std::vector<wxString> errors = log.errors();
        if (*row.logged == '\0') {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // Only the start is compared, since the rest of the line carries details of the
            // particular failure.
            EXPECT_TRUE(errors[0].StartsWith(row.logged)) << errors[0];
        }
    }

    // Too short, counts past the end, another password: dropped before the script.
    log.lines.clear();
    replyBytes(std::vector<uint8_t>(11, 0));
    // The counts ask for 9 and 5 bytes of text, 26 with the header, but the block has only 17.
    replyBytes({9, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'o', 'n', 'O', 'n', 'e'});
    // The cipher carries no check value, so a wrong password still decrypts, only to other bytes.
    // The reply falls at the counts, which then don't fit, and so it gives the same log line as
    // the two before it.
    reply({"x", "onOne", ""}, "another password");
    EXPECT_EQ(run.eval("calls.size()"), "0");
    EXPECT_EQ(log.errors("handleRemoteExecResponse dropped a reply of").size(), 3u);

    // Another server's reply, under the same password: dropped before it is even decrypted.
    log.lines.clear();
    // The run's connection is 7. These are its neighbour and the two ends of the 16-bit range.
    for (uint16_t other : {0, 8, 0xFFFF}) replyBytes(RemoteExecBlock{"x", "onOne", ""}.encode(), "s3cret!", other);
    EXPECT_EQ(run.eval("calls.size()"), "0");
    // This line starts differently from the one for blocks that don't decode, which tells the two
    // checks apart.
    EXPECT_EQ(log.errors("handleRemoteExecResponse dropped a reply from connection").size(), 3u);
    reply({"x", "onOne", ""});
    EXPECT_EQ(run.eval("join(calls, \",\")"), "one:x") << "this server's reply still counts";
}

TEST(AdminRepliesTest, RepliesAfterTheRunFindNoHandler)
{
    // Declared outside the inner block, so it still collects lines after the run has been
    // destroyed.
    LogLines log;
    {
        AdminRun run(admintest::sourcePath("tests/admin/fixtures/AdminBundle.xrc"), "pw", true);
        ASSERT_TRUE(run.start());
        run.controller.bindReplies();
    }
    // The name matters: a handler that was still bound would log an error for a function that
    // doesn't exist, or for a connection that isn't its own. Either line starts with the text
    // searched for below, so finding none means that no handler ran.
    const std::vector<uint8_t> plain = RemoteExecBlock{"x", "missing", ""}.encode();
    std::vector<uint8_t> encrypted;
    ASSERT_TRUE(AdminCipher::encrypt(plain.data(), plain.size(), "pw", encrypted));
    RemoteExecResponse response;
    response.assign(encrypted.data(), uint32_t(encrypted.size()));
    ThreadEventBus::postPayload(EVT_REMOTE_EXEC_RESPONSE, response);
    drainEventLoop();
    EXPECT_TRUE(log.errors("handleRemoteExecResponse").empty());
}

}  // namespace
