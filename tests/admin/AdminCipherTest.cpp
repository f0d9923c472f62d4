// The administration cipher's key rule and the request block, against the cipher library
// used directly.

#include "admin/AdminCipher.h"
#include "admin/AdminCipherVector.h"
#include "admin/RemoteExecBlock.h"

#include <gtest/gtest.h>
#include <mbedtls/blowfish.h>

#include <cstring>

namespace {

// Blowfish CFB-64 over bytes with this key, as the library does it.
std::vector<uint8_t> libraryCipher(const std::vector<uint8_t>& key, const std::vector<uint8_t>& bytes, int mode)
{
    // A non-zero result is recorded with EXPECT, not ASSERT, because ASSERT leaves through a plain
    // return, which a function with a result can't do. The caller then still gets a buffer and
    // goes on.
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    // The key length is in bits, and the library takes at most 448 of them. That is 56 bytes, the
    // limit that the tests below run up to.
    EXPECT_EQ(mbedtls_blowfish_setkey(&context, key.data(), unsigned(8 * key.size())), 0);
    unsigned char vector[8];
    // The CFB call overwrites the vector as it goes, so it works on a copy and the shared constant
    // stays as it was.
    std::memcpy(vector, kAdminCipherVector, 8);
    size_t offset = 0;
    // CFB-64 adds no padding and no header: the output is as long as the input, whatever its
    // length.
    std::vector<uint8_t> out(bytes.size());
    EXPECT_EQ(mbedtls_blowfish_crypt_cfb64(&context, mode, bytes.size(), &offset, vector, bytes.data(), out.data()), 0);
    mbedtls_blowfish_free(&context);
    return out;
}

// The count is passed because the texts hold zero bytes, at which a plain C string would end.
std::vector<uint8_t> bytesOf(const char* text, size_t count)
{
    return std::vector<uint8_t>(text, text + count);
}

TEST(AdminCipherTest, TheKeyIsThePasswordsUtf8CutOrPaddedToItsUtf16UnitsAndAtLeastEight)
{
    // The key length is the larger of units and 8. "abc" gives 3 units, so five zeros follow it.
    // Nine accented letters give 9 units but 18 bytes, so the cut falls inside the fifth letter
    // and the key ends in a lone c3.
    struct Row {
        const char* password;  // UTF-8
        size_t units;
        std::vector<uint8_t> key;
    } rows[] = {
        {"abc", 3, bytesOf("abc\0\0\0\0\0", 8)},
        {"", 0, bytesOf("\0\0\0\0\0\0\0\0", 8)},
        {"12345678", 8, bytesOf("12345678", 8)},
        {"123456789", 9, bytesOf("123456789", 9)},
        // Two units, four bytes of UTF-8: the key keeps its 8 bytes.
        {"\xc3\xa9\xc3\xa9", 2, bytesOf("\xc3\xa9\xc3\xa9\0\0\0\0", 8)},
        // Nine units, eighteen bytes: the key is the first nine bytes.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 9,
         bytesOf("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3", 9)},
        // A character beyond the basic plane counts two units.
        {"\xf0\x9f\x98\x80", 2, bytesOf("\xf0\x9f\x98\x80\0\0\0\0", 8)},
    };
    for (const Row& row : rows) {
        const wxString password = wxString::FromUTF8(row.password);
        EXPECT_EQ(AdminCipher::utf16Units(password), row.units) << row.password;
        EXPECT_EQ(AdminCipher::key(password), row.key) << row.password;
    }
}

TEST(AdminCipherTest, CiphersAsTheLibraryWithTheKeyRuleUpTo56UnitsAndRefusesMore)
{
    // 49 bytes are six whole cipher blocks and one byte more, so the partial block at the end is
    // covered too.
    const std::vector<uint8_t> plain = bytesOf("<?xml version=\"1.0\"?> some bundle text of 45 bytes", 49);
    // The lengths lie below the minimum of eight, on it, just above it and on the library's
    // maximum.
    for (size_t units : {3u, 8u, 9u, 56u}) {
        const wxString password(wxUniChar('p'), units);
        // The expected key is built here by hand, so a mistake in AdminCipher::key can't hide on
        // both sides. For 3 units it is three 'p' bytes and five zeros.
        std::vector<uint8_t> key(std::max<size_t>(8, units), 0);
        std::memset(key.data(), 'p', units);
        std::vector<uint8_t> cipher, back;
        ASSERT_TRUE(AdminCipher::encrypt(plain.data(), plain.size(), password, cipher)) << units;
        EXPECT_EQ(cipher, libraryCipher(key, plain, MBEDTLS_BLOWFISH_ENCRYPT)) << units;
        EXPECT_NE(cipher, plain);
        ASSERT_TRUE(AdminCipher::decrypt(cipher.data(), cipher.size(), password, back));
        EXPECT_EQ(back, plain) << units;
    }
    // The byte put in beforehand shows that a refusal empties the output instead of leaving old
    // content there.
    std::vector<uint8_t> out{1};
    EXPECT_FALSE(AdminCipher::encrypt(plain.data(), plain.size(), wxString(wxUniChar('p'), 57), out));
    EXPECT_TRUE(out.empty());
    // Non-ASCII: the key's bytes are the UTF-8 form's first ones.
    const wxString accents = wxString::FromUTF8("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(AdminCipher::encrypt(plain.data(), plain.size(), accents, cipher));
    // AdminCipher::key may supply the expected key here, since the first test pins its result for
    // this same password.
    EXPECT_EQ(cipher, libraryCipher(AdminCipher::key(accents), plain, MBEDTLS_BLOWFISH_ENCRYPT));
}

TEST(AdminCipherTest, EveryBufferStartsFromTheSameVector)
{
    const std::vector<uint8_t> plain = bytesOf("same request", 12);
    std::vector<uint8_t> first, second, empty;
    ASSERT_TRUE(AdminCipher::encrypt(plain.data(), plain.size(), "pw", first));
    // If the vector or the offset were carried over from the call before, the second buffer would
    // differ from the first.
    ASSERT_TRUE(AdminCipher::encrypt(plain.data(), plain.size(), "pw", second));
    EXPECT_EQ(first, second);
    // The first block is the plaintext over the enciphered vector (Blowfish, 8 zero key bytes).
    std::vector<uint8_t> zeros(8, 0), block;
    // Zeros as plaintext leave the key stream unchanged by the XOR, so the output is the
    // enciphered vector itself.
    ASSERT_TRUE(AdminCipher::encrypt(zeros.data(), zeros.size(), "", block));
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    ASSERT_EQ(mbedtls_blowfish_setkey(&context, zeros.data(), 64), 0);
    unsigned char ecb[8];
    // One plain block encryption of the vector gives the expected bytes without going through the
    // library's CFB code.
    ASSERT_EQ(mbedtls_blowfish_crypt_ecb(&context, MBEDTLS_BLOWFISH_ENCRYPT, kAdminCipherVector, ecb), 0);
    mbedtls_blowfish_free(&context);
    EXPECT_EQ(block, std::vector<uint8_t>(ecb, ecb + 8));
    // A null pointer is accepted when the length is zero, and success then means an empty output.
    ASSERT_TRUE(AdminCipher::encrypt(nullptr, 0, "pw", empty));
    EXPECT_TRUE(empty.empty());
}

TEST(RemoteExecBlockTest, EncodesTheThreeTextsAfterTheirCounts)
{
    // Each count is four bytes, lowest byte first, and the texts follow with no separator or
    // terminator. Here the counts are 3, 1 and 0, so 12 bytes of counts and 4 of text make 16.
    EXPECT_EQ((RemoteExecBlock{"abc", "d", ""}.encode()),
              (std::vector<uint8_t>{3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63, 0x64}));
    EXPECT_EQ((RemoteExecBlock{"x", "", ""}.encode()), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'}));
}

TEST(RemoteExecBlockTest, DecodesOnlyBlocksWhoseCountsFit)
{
    // Eleven bytes are one short of the three counts, and a count of 4 with three bytes left runs
    // past the end. With three counts of 0xffffffff, a 32-bit sum with the 12 header bytes would
    // wrap round to 9 and seem to fit into the 13 given.
    struct Row {
        std::vector<uint8_t> bytes;
        bool decodes;
    } rows[] = {
        {RemoteExecBlock{"abc", "onReply", "x"}.encode(), true},
        {RemoteExecBlock{"", "", ""}.encode(), true},
        {std::vector<uint8_t>(11, 0), false},
        {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}, false},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 'a'}, false},  // no overflow
        {{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}, true},  // bytes after the texts are allowed
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        RemoteExecBlock block;
        EXPECT_EQ(RemoteExecBlock::decode(rows[i].bytes.data(), rows[i].bytes.size(), block), rows[i].decodes) << i;
    }
    // The loop checks only the verdict. This part checks that the texts are split at the right
    // places.
    RemoteExecBlock block;
    const std::vector<uint8_t> bytes = RemoteExecBlock{"abc", "onReply", "x"}.encode();
    ASSERT_TRUE(RemoteExecBlock::decode(bytes.data(), bytes.size(), block));
    EXPECT_EQ(block.text1, "abc");
    EXPECT_EQ(block.text2, "onReply");
    EXPECT_EQ(block.text3, "x");
}

TEST(RemoteExecBlockTest, AReplyNamesAFunctionOnlyByAnIdentifier)
{
    // A name starts with an ASCII letter or an underscore, and digits may follow. Calls, member
    // access and separators are refused, so a reply's name can't carry script code.
    for (const char* name : {"onConfig", "_x", "a1", "Z_9"}) EXPECT_TRUE(RemoteExecBlock::isFunctionName(name)) << name;
    for (const char* name : {"", "1a", "DeleteFile(\"x\")", "a b", "a.b", "a;b", "fun(){}", "\xc3\xa9"})
        EXPECT_FALSE(RemoteExecBlock::isFunctionName(name)) << name;
}

}  // namespace
