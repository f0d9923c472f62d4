/*
 * Derives Blowfish key bytes from a password and runs a whole buffer through CFB64 in one library
 * call. encrypt and decrypt both end in crypt and differ only in the mode they pass. Every call
 * builds its own key, context and vector, so calls share no state.
 */
#include "admin/AdminCipher.h"

#include "admin/AdminCipherVector.h"

#include <mbedtls/blowfish.h>

#include <algorithm>
#include <cstring>

size_t AdminCipher::utf16Units(const wxString& password)
{
    size_t units = 0;
    for (wxString::const_iterator it = password.begin(); it != password.end(); ++it)
        units += wxUint32(*it) > 0xFFFF ? 2 : 1;
    return units;
}

std::vector<uint8_t> AdminCipher::key(const wxString& password)
{
    const wxScopedCharBuffer utf8 = password.utf8_str();
    // "abc" gives its 3 bytes and 5 zeros; ten two-byte characters give only the first 10 of their
    // 20 UTF-8 bytes.
    std::vector<uint8_t> key(std::max<size_t>(8, utf16Units(password)), 0);
    std::memcpy(key.data(), utf8.data(), std::min(key.size(), utf8.length()));
    return key;
}

bool AdminCipher::encrypt(const uint8_t* bytes, size_t count, const wxString& password, std::vector<uint8_t>& out)
{
    return crypt(MBEDTLS_BLOWFISH_ENCRYPT, bytes, count, password, out);
}

bool AdminCipher::decrypt(const uint8_t* bytes, size_t count, const wxString& password, std::vector<uint8_t>& out)
{
    return crypt(MBEDTLS_BLOWFISH_DECRYPT, bytes, count, password, out);
}

bool AdminCipher::crypt(int mode, const uint8_t* bytes, size_t count, const wxString& password, std::vector<uint8_t>& out)
{
    // Cleared before bytes is read, so bytes must not point into out.
    out.clear();
    std::vector<uint8_t> keyBytes = key(password);
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    // A password of 57 units would ask for 456 bits, which setkey refuses.
    bool ok = mbedtls_blowfish_setkey(&context, keyBytes.data(), unsigned(8 * keyBytes.size())) == 0;
    if (ok) {
        out.resize(count);
        unsigned char vector[8];
        // The library advances the vector as it works, so it gets a copy.
        std::memcpy(vector, kAdminCipherVector, sizeof vector);
        size_t offset = 0;
        ok = count == 0 || mbedtls_blowfish_crypt_cfb64(&context, mode, count, &offset, vector, bytes, out.data()) == 0;
        if (!ok) out.clear();
    }
    mbedtls_blowfish_free(&context);
    std::fill(keyBytes.begin(), keyBytes.end(), 0);
    return ok;
}
