// The process's certificate store for TLS: the CA bundle read once into one X509_STORE that every
// handshake shares, and the CA directory as a lookup by subject hash, read file by file on
// demand. Reading a system bundle (some 150 certificates) costs more than the rest of a
// handshake, and libcurl 7.88 keeps its own copy only when no directory is given.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace kiv::net {

struct CurlApi;

using SharedX509Store = std::shared_ptr<X509_STORE>;

// Where the trusted certificates are; either may be empty.
struct TrustLocations {
    std::string file;  // a PEM bundle
    std::string dir;   // a hashed directory (`openssl rehash`)
};

// The store for these locations: the one made before while neither the names nor the files
// (device, inode, size, modification and change times of the bundle and the directory) changed,
// else a new one. Null when the bundle cannot be read or holds no certificate: a handshake must
// then fail, as it does when libcurl reads a bad bundle itself. Any thread.
SharedX509Store trust_store_for(const TrustLocations& where);

// SSL_CTX_set1_cert_store from the libssl that libcurl does TLS with; null unless that is
// OpenSSL 3, whose SSL_CTX the libcurl SSL context callback hands over.
using SetCertStore = void (*)(SSL_CTX*, X509_STORE*);
SetCertStore libcurl_set_cert_store(const CurlApi& curl);

}  // namespace kiv::net
