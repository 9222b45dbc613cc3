#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kiv::test {
namespace {

// The free function is a template argument, so the deleter holds no state and unique_ptr stays the
// size of a pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context names both the issuer and the subject, so that "hash" and "keyid:always" can read
// their keys. The nodb variant means no configuration database. X509_add_ext stores a copy, so the
// local extension is freed afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: it is signed with its own key and names itself
// as issuer. Version value 2 means X.509 v3, which extensions require.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                  bool is_ca) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
    // A random 128-bit serial with its top bit cleared, so the DER integer is always positive.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from one hour in the past, to absorb clock differences, until seven days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        // keyid:always requires the issuer to carry a subject key identifier, which the CA gets
        // from its branch; this is why the CA is built first.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// The memory BIO owns the bytes that data points to, so they are copied into the string before the
// BIO is freed.
std::string to_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

std::string to_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM_write_bio_PrivateKey");
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

// The 8 random bytes become 16 hex digits appended to the CA name.
TestCa::TestCa() {
    // A name of its own: two CAs with one name would shadow each other in a trust store.
    unsigned char tag[8];
    check(RAND_bytes(tag, sizeof tag) == 1, "RAND_bytes");
    std::string ca_name = "kiv test CA ";
    for (unsigned char b : tag) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        ca_name += hex;
    }
    KeyPtr ca_key = make_key();
    CertPtr ca_cert = make_cert(ca_key.get(), ca_name.c_str(), nullptr, nullptr, true);
    KeyPtr server_key = make_key();
    CertPtr server_cert =
        make_cert(server_key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false);
    ca_cert_pem_ = to_pem(ca_cert.get());
    server_cert_pem_ = to_pem(server_cert.get());
    server_key_pem_ = to_pem(server_key.get());
    ca_file_ = dir_.write("ca.pem", ca_cert_pem_);
    char hash[16];
    // "%08lx.0" is OpenSSL's hashed-directory file name, with ".0" marking the first certificate
    // for that hash. It lets a lookup through SSL_CERT_DIR find the CA.
    std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca_cert.get()));
    ca_dir_ = dir_.write(std::string("certs/") + hash, ca_cert_pem_).parent_path();
}

}  // namespace kiv::test
