#include "net/trust_store.hpp"

#include <dlfcn.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <mutex>
#include <string_view>
#include <tuple>

#include "net/curl_api.hpp"
#include "util/fork_handlers.hpp"

namespace kiv::net {
namespace {

// What tells one version of a file or directory from another without reading it. The change time
// catches an edit that keeps the size and restores the modification time.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const std::string& path) {
    FileStamp s;
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime_s = st.st_mtim.tv_sec;
    s.mtime_ns = st.st_mtim.tv_nsec;
    s.ctime_s = st.st_ctim.tv_sec;
    s.ctime_ns = st.st_ctim.tv_nsec;
    return s;
}

struct Key {
    std::string file, dir;
    FileStamp file_stamp, dir_stamp;
    friend bool operator==(const Key&, const Key&) = default;
};

SharedX509Store make_store(const TrustLocations& where) {
    SharedX509Store store(X509_STORE_new(), X509_STORE_free);
    if (!store) return nullptr;
    // What libcurl sets on the store it would have made: trust anchors may be intermediates,
    // and chains are built from the trusted certificates first.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    if (!where.file.empty() && X509_STORE_load_file(store.get(), where.file.c_str()) != 1) {
        return nullptr;
    }
    if (!where.dir.empty()) {
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
        if (lookup == nullptr ||
            X509_LOOKUP_add_dir(lookup, where.dir.c_str(), X509_FILETYPE_PEM) != 1) {
            return nullptr;
        }
    }
    return store;
}

// Held while a store is read, so that requests arriving meanwhile wait for that one read.
std::mutex cache_mutex;
Key cached_key;                // under cache_mutex
SharedX509Store cached_store;  // under cache_mutex
bool cached = false;           // under cache_mutex

}  // namespace

SharedX509Store trust_store_for(const TrustLocations& where) {
    // A fork while another thread reads the store must not leave the child's lock held.
    static const bool fork_handlers = [] {
        return install_fork_handlers(ForkHandlerEntry::TrustStore,
                                     {[] { cache_mutex.lock(); }, [] { cache_mutex.unlock(); },
                                      [] { cache_mutex.unlock(); }});
    }();
    (void)fork_handlers;
    Key key{where.file, where.dir, stamp_of(where.file), stamp_of(where.dir)};
    std::lock_guard hold(cache_mutex);
    if (cached && cached_key == key) return cached_store;
    // The old store lives on in the transfers that hold it.
    cached_store = make_store(where);
    cached_key = std::move(key);
    cached = true;
    return cached_store;
}

SetCertStore libcurl_set_cert_store(const CurlApi& curl) {
    static const SetCertStore found = [&curl]() -> SetCertStore {
        const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
        if (info == nullptr || info->ssl_version == nullptr ||
            !std::string_view(info->ssl_version).starts_with("OpenSSL/3")) {
            return nullptr;
        }
        // libcurl has loaded it: take it without loading anything, and from the very library
        // whose SSL_CTX the callback gets.
        void* ssl = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
        if (ssl == nullptr) return nullptr;
        return reinterpret_cast<SetCertStore>(::dlsym(ssl, "SSL_CTX_set1_cert_store"));
    }();
    return found;
}

namespace detail {

std::string first_file_of(std::span<const std::string_view> candidates,
                          const std::string& otherwise) {
    for (const std::string_view candidate : candidates) {
        const std::string path(candidate);
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return otherwise;
}

}  // namespace detail

std::string default_ca_bundle(const std::string& builtin) {
#if defined(__FreeBSD__)
    static constexpr std::string_view kSystem[] = {"/etc/ssl/cert.pem",
                                                   "/usr/local/share/certs/ca-root-nss.crt"};
    return detail::first_file_of(kSystem, builtin);
#else
    return builtin;
#endif
}

}  // namespace kiv::net
