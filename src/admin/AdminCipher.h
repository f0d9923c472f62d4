#pragma once

#include <wx/string.h>

#include <cstdint>
#include <string>
#include <vector>

// The administration cipher: Blowfish in 64-bit cipher feedback mode over a whole buffer, keyed
// by the administrator password, with the fixed vector of AdminCipherVector.h. No padding,
// header or tag: the output is as long as the input, and every buffer is ciphered on its own.
//
// The key: with N the password's length in UTF-16 units and L = max(8, N), the first L bytes
// of its UTF-8 form (as many as there are), then zero bytes up to L; 8 L bits. Blowfish takes
// at most 448 bits, so a password of more than 56 units cannot key it.
class AdminCipher {
public:
    static constexpr size_t kMaxPasswordUnits = 56;

    // The password's length in UTF-16 units.
    static size_t utf16Units(const wxString& password);
    // The key bytes of password (L of them, see above).
    static std::vector<uint8_t> key(const wxString& password);

    // The bytes ciphered; false, with out empty, when password cannot key the cipher.
    static bool encrypt(const uint8_t* bytes, size_t count, const wxString& password, std::vector<uint8_t>& out);
    static bool decrypt(const uint8_t* bytes, size_t count, const wxString& password, std::vector<uint8_t>& out);

private:
    static bool crypt(int mode, const uint8_t* bytes, size_t count, const wxString& password, std::vector<uint8_t>& out);
};
