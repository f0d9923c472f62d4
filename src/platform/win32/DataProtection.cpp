/*
 * Seals and opens byte strings with AES-GCM under a key kept in a file of the current user. Both
 * directions first get the key from userKey, which makes the file on first use and reads it afresh
 * on each call, so no key stays in memory between calls. Sealing lays out version, nonce, tag and
 * cipher text in one buffer, and opening finds the parts by the same fixed offsets. The caller's
 * output is assigned only after the last step has succeeded. The mutex covers the key file alone;
 * the encryption itself works on locals.
 */
#include "platform/win32/DataProtection.h"

#include "platform/win32/MachineFolder.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/platform_util.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr unsigned char kVersion = 1;
constexpr const char* kPersonalization = "qocl32 data protection";

using Key = std::array<unsigned char, kKeySize>;

std::mutex keyMutex;  // one thread at a time makes or reads the key file

// Builds and seeds a generator for each call, so threads share no state here and need no lock.
// Both contexts are freed on failure as well.
bool randomBytes(unsigned char* out, size_t length)
{
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                    reinterpret_cast<const unsigned char*>(kPersonalization),
                                    std::strlen(kPersonalization)) == 0 &&
              mbedtls_ctr_drbg_random(&drbg, out, length) == 0;
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
    return ok;
}

// Succeeds only when the file holds exactly length bytes: an early end gives false in the loop,
// and a longer file fails the extra one-byte read.
bool readAll(int fd, unsigned char* out, size_t length)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::read(fd, out + got, length - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    unsigned char extra;
    return ::read(fd, &extra, 1) == 0;  // exactly the key, nothing after it
}

bool writeAll(int fd, const unsigned char* data, size_t length)
{
    size_t put = 0;
    while (put < length) {
        const ssize_t n = ::write(fd, data + put, length - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

// Opens the user's key, making it when there is none. Only a regular file that this user
// owns and nobody else may read or write is taken.
bool userKey(Key& key)
{
    // The lock orders threads of this process only; between processes the link call below decides
    // whose key stays.
    std::lock_guard<std::mutex> lock(keyMutex);
    const std::string dir = userAppDataDir() + "/qocl32";
    if (!ensureDirectory(dir, 0700)) return false;
    const std::string path = dir + "/dataprotection.key";

    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        Key fresh;
        if (!randomBytes(fresh.data(), fresh.size())) return false;
        // Written under a temporary name and moved in place, so no reader sees half a key.
        const std::string temp = path + ".new";
        ::unlink(temp.c_str());
        // O_EXCL makes the open fail if the name has come back since the unlink, so the key goes
        // only into a file created here, with mode 0600 from the start.
        const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) return false;
        // The key must be on disk before it gets its final name, or a crash could leave a short
        // file there that readAll refuses from then on.
        const bool written = writeAll(out, fresh.data(), fresh.size()) && ::fsync(out) == 0;
        ::close(out);
        mbedtls_platform_zeroize(fresh.data(), fresh.size());
        // link, unlike rename, fails when the name exists, so a key already in place is never
        // replaced and the blobs sealed under it still open.
        if (!written || ::link(temp.c_str(), path.c_str()) != 0) {
            // Another process may have made its key first: that one is the key.
            ::unlink(temp.c_str());
            if (!written) return false;
        }
        ::unlink(temp.c_str());
        // Reads back whatever now has the name, so a process that lost the race uses the winner's
        // key and not its own.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return false;
    struct stat st {};
    // Checked on the open descriptor, so the file examined is the one read. Mode 0600 & 077 is 0
    // and passes; 0640 & 077 is 040 and is refused.
    const bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                         (st.st_mode & 077) == 0;
    const bool ok = trusted && readAll(fd, key.data(), key.size());
    ::close(fd);
    if (!ok) mbedtls_platform_zeroize(key.data(), key.size());
    return ok;
}

}  // namespace

// Blob: version byte, nonce, tag, cipher text.
bool protectData(const std::string& plain, std::string& blob)
{
    Key key;
    if (!userKey(key)) return false;
    // A 5-byte text gives 1 + 12 + 16 + 5 = 34 bytes: the nonce starts at 1, the tag at 13 and the
    // cipher text at 29.
    std::string out(1 + kNonceSize + kTagSize + plain.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = kVersion;
    unsigned char* nonce = bytes + 1;
    unsigned char* tag = nonce + kNonceSize;
    unsigned char* cipher = tag + kTagSize;

    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    // The version byte goes in as additional data: it stays readable, but the tag covers it, so
    // unprotectData must pass the same byte.
    const bool ok = randomBytes(nonce, kNonceSize) &&
                    mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), kKeySize * 8) == 0 &&
                    mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size(), nonce, kNonceSize, bytes, 1,
                                              reinterpret_cast<const unsigned char*>(plain.data()), cipher, kTagSize,
                                              tag) == 0;
    mbedtls_gcm_free(&gcm);
    mbedtls_platform_zeroize(key.data(), key.size());
    if (!ok) return false;
    blob = std::move(out);
    return true;
}

bool unprotectData(const std::string& blob, std::string& plain)
{
    // Exactly 29 bytes is valid and stands for an empty text; anything shorter would make the
    // length below wrap around.
    if (blob.size() < 1 + kNonceSize + kTagSize) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    if (bytes[0] != kVersion) return false;
    Key key;
    if (!userKey(key)) return false;
    const unsigned char* nonce = bytes + 1;
    const unsigned char* tag = nonce + kNonceSize;
    const unsigned char* cipher = tag + kTagSize;
    const size_t length = blob.size() - (1 + kNonceSize + kTagSize);

    std::string out(length, '\0');
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    const bool ok = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key.data(), kKeySize * 8) == 0 &&
                    mbedtls_gcm_auth_decrypt(&gcm, length, nonce, kNonceSize, bytes, 1, tag, kTagSize, cipher,
                                             reinterpret_cast<unsigned char*>(out.data())) == 0;
    mbedtls_gcm_free(&gcm);
    mbedtls_platform_zeroize(key.data(), key.size());
    if (!ok) {
        // Nothing decrypted under a failed tag may reach the caller or stay behind in freed
        // memory.
        mbedtls_platform_zeroize(out.data(), out.size());
        return false;
    }
    plain = std::move(out);
    return true;
}

}  // namespace platform
