// The one-line description of a server's certificate: whatever names the certificate carries
// (many, long, or bytes that are not text), the description holds them all as printable text.
// The certificates are made here, signed with a key made for the run.

#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <string>
#include <vector>

#include "connection/CertificateText.h"

namespace {

void putDerLength(std::string& out, size_t length)
{
    if (length < 0x80) {
        out += static_cast<char>(length);
    } else {
        out += static_cast<char>(0x82);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xff);
    }
}

// The value of a subject-alternative-name extension with these DNS names, byte for byte.
std::string alternativeNames(const std::vector<std::string>& names)
{
    std::string body;
    for (const std::string& name : names) {
        body += static_cast<char>(0x82);  // [2] dNSName
        putDerLength(body, name.size());
        body += name;
    }
    std::string value(1, static_cast<char>(0x30));
    putDerLength(value, body.size());
    return value + body;
}

// A self-signed certificate for subject "CN=hub,O=Hub Makers" with those alternative names,
// parsed back as a server's would be.
class MadeCertificate {
public:
    explicit MadeCertificate(const std::vector<std::string>& names)
    {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_pk_init(&key_);
        mbedtls_x509write_crt_init(&writer_);
        mbedtls_x509_crt_init(&parsed_);
        ok_ = make(names);
    }
    ~MadeCertificate()
    {
        mbedtls_x509_crt_free(&parsed_);
        mbedtls_x509write_crt_free(&writer_);
        mbedtls_pk_free(&key_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    bool ok() const { return ok_; }
    const mbedtls_x509_crt& certificate() const { return parsed_; }

private:
    bool make(const std::vector<std::string>& names)
    {
        if (mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) != 0) return false;
        if (mbedtls_pk_setup(&key_, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
            mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key_), mbedtls_ctr_drbg_random, &drbg_) != 0)
            return false;
        mbedtls_x509write_crt_set_version(&writer_, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&writer_, MBEDTLS_MD_SHA256);
        mbedtls_x509write_crt_set_subject_key(&writer_, &key_);
        mbedtls_x509write_crt_set_issuer_key(&writer_, &key_);
        mbedtls_mpi serial;
        mbedtls_mpi_init(&serial);
        const bool serialSet =
            mbedtls_mpi_lset(&serial, 7) == 0 && mbedtls_x509write_crt_set_serial(&writer_, &serial) == 0;
        mbedtls_mpi_free(&serial);
        const std::string san = alternativeNames(names);
        if (!serialSet || mbedtls_x509write_crt_set_subject_name(&writer_, "CN=hub,O=Hub Makers") != 0 ||
            mbedtls_x509write_crt_set_issuer_name(&writer_, "CN=hub,O=Hub Makers") != 0 ||
            mbedtls_x509write_crt_set_validity(&writer_, "20260101000000", "20360101000000") != 0 ||
            mbedtls_x509write_crt_set_extension(
                &writer_, MBEDTLS_OID_SUBJECT_ALT_NAME, MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
                reinterpret_cast<const unsigned char*>(san.data()), san.size()) != 0)
            return false;
        std::vector<unsigned char> der(16384);
        const int n = mbedtls_x509write_crt_der(&writer_, der.data(), der.size(), mbedtls_ctr_drbg_random, &drbg_);
        if (n <= 0) return false;
        return mbedtls_x509_crt_parse_der(&parsed_, der.data() + der.size() - n, static_cast<size_t>(n)) == 0;
    }

    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_pk_context key_;
    mbedtls_x509write_cert writer_;
    mbedtls_x509_crt parsed_;
    bool ok_ = false;
};

std::vector<std::string> manyNames()
{
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) names.push_back("hub" + std::to_string(i) + ".rack-twelve.example.internal");
    return names;
}

bool printable(const wxString& text)
{
    for (wxUniChar c : text)
        if (c.GetValue() < 0x20 || (c.GetValue() >= 0x7f && c.GetValue() <= 0x9f)) return false;
    return true;
}

TEST(CertificateText, EveryNameOfTheCertificateIsShownAsPrintableTextOnOneLine)
{
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<wxString> shown;  // each must be in the description
    };
    const Case cases[] = {
        {"one plain name", {"hub.example"}, {"CN=hub, O=Hub Makers", "hub.example"}},
        // 60 names: the description runs to several kilobytes.
        {"many names", manyNames(), {"CN=hub", "hub0.rack-twelve", "hub59.rack-twelve.example.internal"}},
        // Not UTF-8: taken byte by byte, the rest of the description kept.
        {"a Latin-1 byte in a name", {std::string("caf\xe9.example"), "next.example"},
         {"CN=hub", wxString::FromUTF8("caf\xc3\xa9.example"), "next.example"}},
        // A NUL, an escape and a line break inside a name: spaces, and what follows is kept.
        {"control bytes in a name", {std::string("a\0b\x1b[2Jc\nd", 10), "after.example"},
         {"a b [2Jc d", "after.example"}},
        // The C1 controls that terminals obey, as UTF-8 and as single bytes (read as Latin-1).
        {"C1 controls in a name", {std::string("a\xc2\x9b" "2Jb\xc2\x85" "c"), "after.example"},
         {"a 2Jb c", "after.example"}},
        {"C1 bytes in a name that is not UTF-8", {std::string("x\x9d" "0;y\x9b" "2J"), "after.example"},
         {"x 0;y 2J", "after.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MadeCertificate made(c.names);
        ASSERT_TRUE(made.ok());
        const wxString text = certificateDetailsText(made.certificate());
        EXPECT_FALSE(text.StartsWith("Error")) << text;
        EXPECT_TRUE(printable(text)) << text;
        for (const wxString& part : c.shown) EXPECT_TRUE(text.Contains(part)) << part << " in " << text;
    }
}

}  // namespace
