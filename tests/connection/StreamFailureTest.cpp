/*
 * Drives readMsg and sendMsg of a scripted transport through broken streams and compares the whole
 * log transcript with the expected text. Each test queues pieces of one frame and failing results,
 * sets the flags that the two directions share, then makes the call. Which text appears depends on
 * the result, the socket error, the part of the frame being read and whether the other direction
 * has already finished. Because transcripts are compared whole, a doubled or stray line fails a
 * test as surely as a missing one.
 */
#include <gtest/gtest.h>

#include "FrameTestSupport.h"

using namespace qotest;
using namespace platform;

namespace {

// 41 bytes in all: an 8-byte header whose second word, 0x21, counts the 33 body bytes, the first
// of which is the type, 10. The cut points in the tests depend on this layout.
const Bytes kPingFrame = hex("00000000 21000000 | 0a 00000000 00000000 00000000 00000000 0000000000000000 00000000 00000000");

struct FailureCase {
    const char* name;
    int32_t result;
    int socketError;
    const char* rxText;  // while the frame header is read
    const char* rxBodyText;  // while the body is read
    const char* txText;
};

// A result of 0 is an orderly end whatever the error; with -1 the socket error picks the text.
// Only the last row has different header and body texts, and only its texts carry the error
// number.
const FailureCase kFailures[] = {
    {"stream ended", 0, 0, "3 Connection 9 remotely disconnected gracefully (rx)\n",
     "3 Connection 9 remotely disconnected gracefully (rx)\n",
     "3 Connection 9 remotely disconnected gracefully (tx)\n"},
    {"failure without an error", -1, 0, "3 Connection 9 closed (rx)\n", "3 Connection 9 closed (rx)\n",
     "3 Connection 9 closed (tx)\n"},
    {"closed locally", -1, kWSAEINTR, "3 Connection 9 socket closed (rx)\n", "3 Connection 9 socket closed (rx)\n",
     "3 Connection 9 socket closed (tx)\n"},
    {"reset by the peer", -1, kWSAECONNRESET, "3 Connection 9 remotely disconnected abruptly (rx)\n",
     "3 Connection 9 remotely disconnected abruptly (rx)\n",
     "3 Connection 9 remotely disconnected abruptly (tx)\n"},
    {"any other error", -1, kWSAECONNABORTED,
     "3 Connection 9 receiving msg size didnt complete due to error 10053, \n",
     "3 Connection 9 receiving msg data didnt complete due to error 10053, \n",
     "3 Connection 9 sending msg didnt complete due to error 10053, \n"},
};

class StreamFailureTest : public ::testing::Test {
protected:
    LogCapture log;
};

TEST_F(StreamFailureTest, EachFailureOfTheStreamIsLoggedOnceWithItsText)
{
    for (const auto& c : kFailures) {
        // The id set on each transport must be 9, as the expected texts contain it.
        SCOPED_TRACE(c.name);
        // Broken off within the frame header, then within the body.
        for (const auto& [cut, text] : {std::pair{5, c.rxText}, std::pair{20, c.rxBodyText}}) {
            ScriptedTransport t;
            t.flags().id = 9;
            t.feed(Bytes(kPingFrame.begin(), kPingFrame.begin() + cut));
            t.feedResult(c.result, c.socketError);
            log.clear();
            EXPECT_EQ(t.readMsg(), nullptr);
            EXPECT_EQ(log.transcript(), text);
        }
        {
            ScriptedTransport t;
            t.flags().id = 9;
            t.sendChunk = 10;
            t.txFailures.push_back({{}, c.result, c.socketError, {}});
            MessagePtr msg(newMessage(0));
            log.clear();
            EXPECT_FALSE(t.sendMsg(msg.get()));
            EXPECT_EQ(log.transcript(), c.txText);
        }
    }
}

TEST_F(StreamFailureTest, NothingIsLoggedWhenTheOtherDirectionHasEnded)
{
    for (const auto& c : kFailures) {
        SCOPED_TRACE(c.name);
        ScriptedTransport t;
        t.flags().txFinished = true;
        t.feedResult(c.result, c.socketError);
        EXPECT_EQ(t.readMsg(), nullptr);

        ScriptedTransport w;
        w.flags().rxFinished = true;
        w.txFailures.push_back({{}, c.result, c.socketError, {}});
        MessagePtr msg(newMessage(0));
        EXPECT_FALSE(w.sendMsg(msg.get()));
    }
    // The log is not cleared between cases, so this one check covers both directions of every row.
    EXPECT_EQ(log.transcript(), "");
}

TEST_F(StreamFailureTest, TimeoutsAreRepeatedSilently)
{
    ScriptedTransport t;
    t.feed(Bytes(kPingFrame.begin(), kPingFrame.begin() + 3));
    t.feedResult(-1, kWSAETIMEDOUT);
    t.feedResult(-1, kWSAETIMEDOUT);
    // Bytes 3 to 11 complete the header and begin the body with 4 bytes, so timeouts strike in
    // both parts and the bytes already read must be kept.
    t.feed(Bytes(kPingFrame.begin() + 3, kPingFrame.begin() + 12));
    t.feedResult(-1, kWSAETIMEDOUT);
    t.feed(Bytes(kPingFrame.begin() + 12, kPingFrame.end()));
    MessagePtr msg = t.readMsg();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->type, 10);
    EXPECT_EQ(log.transcript(), "");
}

TEST_F(StreamFailureTest, TimeoutAfterTheStopRequestEndsTheReaderWithTheErrorText)
{
    ScriptedTransport t;
    t.flags().id = 3;
    t.feed(Bytes(kPingFrame.begin(), kPingFrame.begin() + 10));
    // The flag goes up during the receive; set before readMsg, it would end the call without
    // receiving at all. Ten bytes are in by then, hence the text for the body.
    t.feedResult(-1, kWSAETIMEDOUT, [&] { t.flags().rxStop = true; });
    EXPECT_EQ(t.readMsg(), nullptr);
    EXPECT_EQ(log.transcript(), "3 Connection 3 receiving msg data didnt complete due to error 10060, \n");

    // Unless the send thread has ended already.
    ScriptedTransport quiet;
    quiet.flags().txFinished = true;
    quiet.feedResult(-1, kWSAETIMEDOUT, [&] { quiet.flags().rxStop = true; });
    log.clear();
    EXPECT_EQ(quiet.readMsg(), nullptr);
    EXPECT_EQ(log.transcript(), "");
}

TEST_F(StreamFailureTest, StopRequestAbandonsThePartlyReadFrameSilently)
{
    ScriptedTransport before;
    before.flags().rxStop = true;
    before.feed(kPingFrame);
    EXPECT_EQ(before.readMsg(), nullptr);
    EXPECT_EQ(before.receiveCalls, 0);

    ScriptedTransport between;
    between.feed(Bytes(kPingFrame.begin(), kPingFrame.begin() + 8));
    between.feed(Bytes(kPingFrame.begin() + 8, kPingFrame.begin() + 20));
    between.feed(Bytes(kPingFrame.begin() + 20, kPingFrame.end()));
    // Raised at the second receive, the flag leaves the third piece unread, so two calls are
    // counted. Unlike a timeout after the stop request, this logs nothing.
    between.rxScript[1].before = [&] { between.flags().rxStop = true; };
    EXPECT_EQ(between.readMsg(), nullptr);
    EXPECT_EQ(between.receiveCalls, 2);
    EXPECT_EQ(log.transcript(), "");
}

TEST_F(StreamFailureTest, TLSConnectionShowsTheLastTLSError)
{
    ScriptedTransport t({}, true);
    t.flags().id = 6;
    // -0x7880 is -30848 in decimal, the number expected in the text in place of the socket error.
    t.lastTLSError = -0x7880;
    t.feedResult(-1, kWSAENOTCONN);
    EXPECT_EQ(t.readMsg(), nullptr);
    EXPECT_EQ(log.transcript(), "3 Connection 6 receiving msg size didnt complete due to error -30848, \n");
}

}  // namespace
