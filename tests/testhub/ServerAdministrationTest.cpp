// testhub as an administered server: its rules, its password changes, its refusals.

#include "ServerAdministration.h"

#include <gtest/gtest.h>

namespace {

using testhub::ServerAdministration;

// Builds the plain form of a request or reply: three 32-bit little-endian lengths, then the three
// texts without separators. For "getconfig", "x" and "" the lengths are 9, 1 and 0, and the block
// has 12 + 10 = 22 bytes.
std::vector<uint8_t> block(const std::string& a, const std::string& b, const std::string& c)
{
    std::vector<uint8_t> out;
    for (const std::string* t : {&a, &b, &c})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(t->size() >> (8 * i)));
    for (const std::string* t : {&a, &b, &c}) out.insert(out.end(), t->begin(), t->end());
    return out;
}

TEST(ServerAdministrationTest, ParsesReplyRules)
{
    struct Row {
        // A rule reads command=function,text1,text3. Only the first = separates, so "mode=auto"
        // stays whole. Command and function must not be empty and both commas are required, though
        // the texts may be empty: "x=f,," parses, "x=f,a" does not.
        const char* text;
        bool parses;
        const char *command, *function, *text1, *text3;
    } rows[] = {
        {"getconfig=onConfig,mode=auto,", true, "getconfig", "onConfig", "mode=auto", ""},
        {"apply=onApplied,ok,2", true, "apply", "onApplied", "ok", "2"},
        {"x=f,,", true, "x", "f", "", ""},
        {"=f,a,b", false, "", "", "", ""},
        {"x=,a,b", false, "", "", "", ""},
        {"x=f,a", false, "", "", "", ""},
        {"no rule", false, "", "", "", ""},
    };
    for (const Row& row : rows) {
        const auto rule = ServerAdministration::parseReplyRule(row.text);
        ASSERT_EQ(rule.has_value(), row.parses) << row.text;
        if (!rule) continue;
        EXPECT_EQ(rule->command, row.command);
        EXPECT_EQ(rule->function, row.function);
        EXPECT_EQ(rule->text1, row.text1);
        EXPECT_EQ(rule->text3, row.text3);
    }
}

TEST(ServerAdministrationTest, AnswersByItsRulesAndChangesItsPassword)
{
    ServerAdministration admin;
    admin.bundle = "<?xml?>";
    admin.password = "old";
    admin.replies.push_back({"getconfig", "onConfig", "mode=auto", ""});
    // The first argument of cipher() chooses the direction: true encrypts, false decrypts.
    const auto request = admin.request(*ServerAdministration::cipher(true, block("getconfig", "x", ""), "old"));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->text1, "getconfig");
    const auto reply = admin.reply(*request);
    ASSERT_TRUE(reply.has_value());
    // In the reply the function name takes the second place, between the rule's two texts.
    EXPECT_EQ(*ServerAdministration::cipher(false, *reply, "old"), block("mode=auto", "onConfig", ""));
    EXPECT_FALSE(admin.reply({"other", "", ""}).has_value());

    // A request under another password, or too short, is no request.
    EXPECT_FALSE(admin.request(*ServerAdministration::cipher(true, block("getconfig", "", ""), "wrong")).has_value());
    // Eleven bytes are one short of the three lengths.
    EXPECT_FALSE(admin.request(*ServerAdministration::cipher(true, std::vector<uint8_t>(11, 0), "old")).has_value());

    // The literal ends at its zero, so next holds three characters; raw takes four bytes,
    // including the terminator. The stored password must come out without it.
    const std::string next = "n3w\0", raw(next.c_str(), 4);
    ASSERT_TRUE(admin.changePassword(*ServerAdministration::cipher(true, std::vector<uint8_t>(raw.begin(), raw.end()), "old")));
    EXPECT_EQ(admin.password, "n3w");
    // The bundle is encrypted under the new password as soon as the change succeeds.
    EXPECT_EQ(*ServerAdministration::cipher(false, admin.encryptedBundle(), "n3w"),
              std::vector<uint8_t>(admin.bundle.begin(), admin.bundle.end()));
    EXPECT_FALSE(ServerAdministration::cipher(true, {1}, std::string(57, 'p')).has_value());
}

}  // namespace
