// A throwaway certificate authority made at test time, and a server certificate it signed for
// 127.0.0.1 and localhost. Nothing is installed anywhere: a test trusts the CA only by pointing
// SSL_CERT_FILE at ca_file() (TrustTestCa does that for one scope).
#pragma once

#include <filesystem>
#include <string>

#include "support/test_util.hpp"

namespace kiv::test {

class TestCa {
  public:
    TestCa();  // throws std::runtime_error when OpenSSL fails

    const std::string& ca_cert_pem() const { return ca_cert_pem_; }
    const std::string& server_cert_pem() const { return server_cert_pem_; }
    const std::string& server_key_pem() const { return server_key_pem_; }
    // The CA certificate as a PEM file in a temporary directory owned by this object.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // A directory holding the CA certificate under its OpenSSL subject-hash name, the layout
    // SSL_CERT_DIR expects.
    const std::filesystem::path& ca_dir() const { return ca_dir_; }

  private:
    TempDir dir_;
    std::string ca_cert_pem_;
    std::string server_cert_pem_;
    std::string server_key_pem_;
    std::filesystem::path ca_file_;
    std::filesystem::path ca_dir_;
};

// For one scope: SSL_CERT_FILE names the test CA and SSL_CERT_DIR is unset, so only the test CA
// is added to what the client trusts.
class TrustTestCa {
  public:
    explicit TrustTestCa(const TestCa& ca) {
        env_.set("SSL_CERT_FILE", ca.ca_file().string()).unset("SSL_CERT_DIR");
    }

  private:
    ScopedEnv env_;
};

}  // namespace kiv::test
