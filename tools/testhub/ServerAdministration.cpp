/*
 * Encrypts and decrypts the administration data of one server under its current password, and
 * packs or unpacks the texts inside. An incoming request is decrypted and split by request(), and
 * its first text then selects the rule from which reply() builds the encrypted answer. These
 * methods share the password, so once changePassword() has succeeded, the other side must use the
 * new one as well.
 */
#include "ServerAdministration.h"

#include "admin/AdminCipherVector.h"

#include <mbedtls/blowfish.h>

#include <algorithm>
#include <cstring>

namespace testhub {

namespace {

// UTF-16 units of a UTF-8 text: one per character, two for those beyond the basic plane
// (four-byte sequences).
size_t utf16Units(const std::string& utf8)
{
    size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;  // a character's first byte
        if (c >= 0xF0) ++units;
    }
    return units;
}

void putLength(std::vector<uint8_t>& out, size_t n)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// Little-endian, as putLength() writes it: 2C 01 00 00 is 300. The caller makes sure that four
// bytes are there.
uint32_t lengthAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | bytes[offset + i];
    return n;
}

}  // namespace

std::optional<std::vector<uint8_t>> ServerAdministration::cipher(bool encrypt, const std::vector<uint8_t>& bytes,
                                                                 const std::string& password)
{
    // The key's length counts UTF-16 units but its bytes are UTF-8, zero-padded or cut to fit:
    // "pass" becomes its 4 bytes and 4 zeros, while five two-byte characters give an 8-byte key
    // from the first 8 of their 10 bytes.
    std::vector<uint8_t> key(std::max<size_t>(8, utf16Units(password)), 0);
    std::memcpy(key.data(), password.data(), std::min(key.size(), password.size()));
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    std::optional<std::vector<uint8_t>> out;
    // Blowfish takes at most 448 bits, so a password of more than 56 units gives no result.
    if (mbedtls_blowfish_setkey(&context, key.data(), static_cast<unsigned>(key.size() * 8)) == 0) {
        std::vector<uint8_t> result(bytes.size());
        unsigned char vector[8];
        // A copy, because the library updates the vector while it works.
        std::memcpy(vector, kAdminCipherVector, 8);
        size_t offset = 0;
        if (bytes.empty() ||
            mbedtls_blowfish_crypt_cfb64(&context, encrypt ? MBEDTLS_BLOWFISH_ENCRYPT : MBEDTLS_BLOWFISH_DECRYPT,
                                         bytes.size(), &offset, vector, bytes.data(), result.data()) == 0)
            out = std::move(result);
    }
    mbedtls_blowfish_free(&context);
    return out;
}

std::vector<uint8_t> ServerAdministration::encryptedBundle() const
{
    // A password that cannot key the cipher gives the same empty result as an empty bundle.
    return cipher(true, std::vector<uint8_t>(bundle.begin(), bundle.end()), password).value_or(std::vector<uint8_t>());
}

std::optional<ServerAdministration::Request> ServerAdministration::request(const std::vector<uint8_t>& encrypted) const
{
    const std::optional<std::vector<uint8_t>> plain = cipher(false, encrypted, password);
    if (!plain || plain->size() < 12) return std::nullopt;
    const uint64_t n1 = lengthAt(*plain, 0), n2 = lengthAt(*plain, 4), n3 = lengthAt(*plain, 8);
    // In 64 bits the sum of three 32-bit lengths cannot wrap. Lengths 3, 0 and 2 need 17 bytes;
    // bytes after the last text are tolerated.
    if (12 + n1 + n2 + n3 > plain->size()) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(plain->data()) + 12;
    return Request{std::string(text, n1), std::string(text + n1, n2), std::string(text + n1 + n2, n3)};
}

std::optional<std::vector<uint8_t>> ServerAdministration::reply(const Request& request) const
{
    for (const ReplyRule& rule : replies) {
        if (rule.command != request.text1) continue;
        std::vector<uint8_t> block;
        // The three lengths come before the first text, and the function travels in second place.
        for (const std::string* text : {&rule.text1, &rule.function, &rule.text3}) putLength(block, text->size());
        for (const std::string* text : {&rule.text1, &rule.function, &rule.text3})
            block.insert(block.end(), text->begin(), text->end());
        return cipher(true, block, password);
    }
    return std::nullopt;
}

bool ServerAdministration::changePassword(const std::vector<uint8_t>& encrypted)
{
    const std::optional<std::vector<uint8_t>> plain = cipher(false, encrypted, password);
    if (!plain) return false;
    const auto zero = std::find(plain->begin(), plain->end(), 0);
    if (zero == plain->end()) return false;
    password.assign(plain->begin(), zero);
    return true;
}

std::optional<ServerAdministration::ReplyRule> ServerAdministration::parseReplyRule(const std::string& text)
{
    const size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return std::nullopt;
    ReplyRule rule;
    rule.command = text.substr(0, equals);
    const std::string rest = text.substr(equals + 1);
    // Only the first two commas split, so "GET=show,a,b,c" gives text3 "b,c"; a rule with fewer
    // than two is refused.
    const size_t first = rest.find(','), second = first == std::string::npos ? first : rest.find(',', first + 1);
    if (second == std::string::npos) return std::nullopt;
    rule.function = rest.substr(0, first);
    rule.text1 = rest.substr(first + 1, second - first - 1);
    rule.text3 = rest.substr(second + 1);
    if (rule.function.empty()) return std::nullopt;
    return rule;
}

}  // namespace testhub
