/*
 * Checks how the CA bundle is chosen. default_ca_bundle is given libcurl's compiled-in CA path and
 * must return an existing PEM file that trust_store_for accepts. detail::first_file_of picks the
 * first candidate that is a regular file, or else the fallback it is given.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "net/curl_api.hpp"
#include "net/trust_store.hpp"
#include "support/test_util.hpp"

namespace kiv::net {
namespace {

// The bundle trusted with SSL_CERT_FILE and SSL_CERT_DIR unset is on this machine and holds
// certificates (FreeBSD's system bundle there, libcurl's built-in one on Debian).
TEST(TrustStore, DefaultBundleExistsHere) {
    const CurlApi* curl = curl_api();
    ASSERT_NE(curl, nullptr);
    CURL* easy = curl->easy_init();
    ASSERT_NE(easy, nullptr);
    char* builtin = nullptr;
    // CURLINFO_CAINFO yields libcurl's compiled-in CA path, or null when none is built in; a null
    // becomes an empty string.
    ASSERT_EQ(curl->easy_getinfo(easy, CURLINFO_CAINFO, &builtin), CURLE_OK);
    const std::string libcurls = builtin ? builtin : "";
    curl->easy_cleanup(easy);

    const std::string chosen = default_ca_bundle(libcurls);
    ASSERT_FALSE(chosen.empty());
    EXPECT_TRUE(std::filesystem::is_regular_file(chosen)) << chosen;
    // A regular file alone is not enough: the chosen file must contain at least one PEM
    // certificate block.
    EXPECT_NE(test::read_file(chosen).find("-----BEGIN CERTIFICATE-----"), std::string::npos)
        << chosen;
    EXPECT_NE(trust_store_for({.file = chosen}), nullptr) << chosen;
#if defined(__FreeBSD__)
    EXPECT_TRUE(chosen == "/etc/ssl/cert.pem" || chosen == "/usr/local/share/certs/ca-root-nss.crt")
        << chosen;
#else
    // Off FreeBSD, libcurl's own path is the expected choice.
    EXPECT_EQ(chosen, libcurls);
#endif
}

TEST(TrustStore, FirstRegularFileOfTheCandidates) {
    test::TempDir dir;
    const std::string first = dir.write("first.pem", "a").string();
    const std::string second = dir.write("second.pem", "b").string();
    const std::string missing = (dir.path() / "missing.pem").string();
    const std::string folder = dir.path().string();
    // otherwise is what first_file_of returns when no candidate is a regular file, and for an
    // empty list.
    const std::string otherwise = "libcurl's";
    struct Case {
        std::vector<std::string_view> candidates;
        std::string chosen;
    } cases[] = {
        {{first, second}, first},       {{missing, second}, second},
        {{folder, first}, first},  // a directory is no bundle
        {{missing, folder}, otherwise}, {{}, otherwise},
    };
    // A missing path and a directory are both passed over. When every candidate fails, the
    // fallback string itself comes back.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        EXPECT_EQ(detail::first_file_of(c.candidates, otherwise), c.chosen);
    }
}

}  // namespace
}  // namespace kiv::net
