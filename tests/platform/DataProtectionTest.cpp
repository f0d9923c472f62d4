/*
 * Protects texts into blobs and opens them again, while the tests alter the blob, the settings
 * folder or the mode of the key file between the two steps. Both tests depend on one key file
 * below the user's settings folder, which is state outside the process. So each puts back what it
 * altered, and then opens the earlier blob once more to show that only the altered surroundings
 * had stopped it.
 */
#include "platform/win32/DataProtection.h"
#include "platform/win32/MachineFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string keyPath()
{
    return platform::userAppDataDir() + "/qocl32/dataprotection.key";
}

TEST(DataProtection, ABlobOpensOnlyUnchangedAndForTheSameUser)
{
    // The length 14 counts nine characters, the NUL and the four of "tail"; without it the text
    // would end at the NUL.
    const std::string secret = std::string("pa55,word\0tail", 14);
    std::string a, b;
    ASSERT_TRUE(platform::protectData(secret, a));
    ASSERT_TRUE(platform::protectData(secret, b));
    EXPECT_NE(a, b) << "a fresh nonce every time";
    EXPECT_EQ(a.find("pa55"), std::string::npos);

    std::string plain = "untouched";
    ASSERT_TRUE(platform::unprotectData(a, plain));
    EXPECT_EQ(plain, secret);
    std::string empty;
    ASSERT_TRUE(platform::protectData("", empty));
    ASSERT_TRUE(platform::unprotectData(empty, plain));
    EXPECT_EQ(plain, "");

    // Any changed byte, a cut blob or garbage does not open.
    for (size_t i = 0; i < a.size(); i += 7) {
        std::string changed = a;
        // Flipping one bit makes the byte differ whatever it held, which writing a fixed value
        // could not promise.
        changed[i] ^= 0x01;
        plain = "untouched";
        EXPECT_FALSE(platform::unprotectData(changed, plain)) << "byte " << i;
        EXPECT_EQ(plain, "untouched");
    }
    EXPECT_FALSE(platform::unprotectData(a.substr(0, a.size() - 1), plain));
    EXPECT_FALSE(platform::unprotectData("", plain));

    // The key is the user's own file; another user's key (another settings folder) opens nothing.
    struct stat st {};
    ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string home = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("XDG_CONFIG_HOME", (home + "/other-user").c_str(), 1);
    EXPECT_FALSE(platform::unprotectData(a, plain));
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    EXPECT_TRUE(platform::unprotectData(a, plain));
}

TEST(DataProtection, AKeyFileOthersMayReadIsRefused)
{
    std::string blob, plain;
    ASSERT_TRUE(platform::protectData("x", blob));
    ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
    EXPECT_FALSE(platform::unprotectData(blob, plain));
    // The refusal covers protecting as well as opening, and it must leave blob alone: the last
    // check opens the blob made by the first call.
    EXPECT_FALSE(platform::protectData("x", blob));
    ASSERT_EQ(::chmod(keyPath().c_str(), 0600), 0);
    EXPECT_TRUE(platform::unprotectData(blob, plain));
}

}  // namespace
