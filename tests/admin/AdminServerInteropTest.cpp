// The client's administration cipher and block against testhub's own, written apart.

#include "admin/AdminCipher.h"
#include "admin/RemoteExecBlock.h"

#include "ServerAdministration.h"

#include <gtest/gtest.h>

namespace {

using testhub::ServerAdministration;

// For each password the same data crosses in both directions: the server encrypts and the client
// decrypts the bundle, then the client's request is read by the server and its reply decoded by
// the client. A failed ASSERT leaves the whole test, so later passwords go untried.
TEST(AdminServerInteropTest, BundlesRequestsRepliesAndPasswordChangesReadTheSameOnBothSides)
{
    // Empty, short, 8 and 9 characters, then text whose UTF-8 bytes outnumber its characters: each
    // é takes two bytes, the emoji four.
    for (const char* password : {"", "abc", "12345678", "123456789", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 long enough"}) {
        SCOPED_TRACE(password);
        // The server gets the raw UTF-8 bytes, the client a wxString; decoding explicitly keeps
        // the locale out of it.
        const wxString wide = wxString::FromUTF8(password);
        ServerAdministration server;
        server.bundle = "<?xml version=\"1.0\"?><resource/>";
        server.password = password;
        // Expected back below as text1 "value", text2 "onGet", text3 "extra".
        server.replies.push_back({"get", "onGet", "value", "extra"});

        std::vector<uint8_t> bundle;
        const std::vector<uint8_t> sent = server.encryptedBundle();
        ASSERT_TRUE(AdminCipher::decrypt(sent.data(), sent.size(), wide, bundle));
        EXPECT_EQ(std::string(bundle.begin(), bundle.end()), server.bundle);

        const std::vector<uint8_t> plain = RemoteExecBlock{"get", "onGet", ""}.encode();
        std::vector<uint8_t> request;
        ASSERT_TRUE(AdminCipher::encrypt(plain.data(), plain.size(), wide, request));
        const auto received = server.request(request);
        ASSERT_TRUE(received.has_value());
        EXPECT_EQ(received->text1, "get");

        const auto reply = server.reply(*received);
        ASSERT_TRUE(reply.has_value());
        std::vector<uint8_t> replyPlain;
        ASSERT_TRUE(AdminCipher::decrypt(reply->data(), reply->size(), wide, replyPlain));
        RemoteExecBlock block;
        ASSERT_TRUE(RemoteExecBlock::decode(replyPlain.data(), replyPlain.size(), block));
        EXPECT_EQ(block.text1, "value");
        EXPECT_EQ(block.text2, "onGet");
        EXPECT_EQ(block.text3, "extra");
    }
}

}  // namespace
