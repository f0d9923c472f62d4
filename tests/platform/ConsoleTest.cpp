#include "platform/win32/Console.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/OnTerminal.h"

namespace {

// A reply holds texts of servers and of other pipe users: shown on a terminal, none of their
// control characters reaches it, whatever the text's script; lines and tabs stay.
TEST(Console, ATerminalGetsNoControlCharacterOfAReply)
{
    struct Case {
        std::string reply;
        std::string shown;
    };
    const Case cases[] = {
        {"\x1b]0;title\x07\x1b[2J", "?]0;title??[2J"},
        {"\xc2\x9b" "2J \xc2\x9d" "0;t\xc2\x9c", "?2J ?0;t?"},
        {std::string("nul\0cr\rdel\x7f", 11), "nul?cr?del?"},
        {"two\nlines\tand a tab", "two\nlines\tand a tab"},
        {"B\xc3\xbcro \xc2\xa0\xe2\x9c\x93", "B\xc3\xbcro \xc2\xa0\xe2\x9c\x93"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(platform::terminalText(c.reply), c.shown);
    }

    // Written to a terminal, the reply is shown so; the terminal adds nothing of its own.
    int status = -1;
    const std::string seen =
        qotest::runOnTerminal([&] { _exit(platform::writeConsoleLine(cases[0].reply) ? 0 : 1); }, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(seen, cases[0].shown + "\n");
}

}  // namespace
