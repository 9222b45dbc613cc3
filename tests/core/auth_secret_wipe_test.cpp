// Secrets do not outlive their use in memory the product hands back to the allocator: the secret
// wrappers, the write-back's file texts and document, the Basic header's pieces.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "auth/external_command.hpp"
#include "auth/token_persistence.hpp"
#include "auth/token_requests.hpp"
#include "config/file_readers.hpp"
#include "config/write_back.hpp"
#include "oauth/form_post.hpp"
#include "rt/task.hpp"
#include "support/freed_memory_probe.hpp"
#include "support/test_util.hpp"
#include "util/secret.hpp"
#include "util/wipe.hpp"

namespace kiv {
namespace {

// The bytes are read after the object's end: the compiler must not assume anything about them.
void observed(unsigned char* bytes) { asm volatile("" : : "r"(bytes) : "memory"); }

bool holds(const unsigned char* bytes, std::size_t size, const std::string& text) {
    return ::memmem(bytes, size, text.data(), text.size()) != nullptr;
}

// A short secret lives inside the string object (no heap block): moving it out copies the bytes
// and leaves them behind in the moved-from object, which must wipe them too.
TEST(SecretWipe, ShortAndLongSecretsLeaveNothingInTheirObjects) {
    for (const std::string& secret : {std::string("sh0rt-s3cret"), std::string(40, 'L') + "ong"}) {
        SCOPED_TRACE(secret);
        alignas(ClientSecret) unsigned char storage[sizeof(ClientSecret)] = {};
        auto* moved_from = new (storage) ClientSecret(std::string(secret));
        ClientSecret kept(std::move(*moved_from));
        moved_from->~ClientSecret();
        observed(storage);
        // (A moved-from short string has only its first byte cleared.)
        EXPECT_FALSE(holds(storage, sizeof storage, secret.substr(1, 8)));

        alignas(ClientSecret) unsigned char dropped[sizeof(ClientSecret)] = {};
        auto* plain = new (dropped) ClientSecret(kept);
        plain->~ClientSecret();
        observed(dropped);
        EXPECT_FALSE(holds(dropped, sizeof dropped, secret.substr(1, 8)));
        EXPECT_EQ(kept.expose(), secret);
    }
    std::string text = "a short one";
    wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(std::string(text.data(), text.capacity()), std::string(text.capacity(), '\0'));
}

// (The markers are built before a probe is armed: the probe would find the test's own copies.)

// Old and new tokens of a write-back: none is left in a freed block of the product's (the TOML
// library's own parser buffers are out of its reach).
TEST(SecretWipe, WriteBackLeavesNoTokenInFreedMemory) {
    const std::string old_refresh = "old-refresh-6b1c2f0e9a7d4e3b8c5f";
    const std::string new_refresh = "new-refresh-0d9e8f7a6b5c4d3e2f1a";
    const std::string new_access = "new-access-5e4d3c2b1a0f9e8d7c6b";
    const std::string secret = "client-secret-a1b2c3d4e5f6a7b8c9";
    test::TempDir dir;
    const auto path = dir.write(
        "secrets.toml", "# mine\n[credentials.c.token_payload]\nrefresh_token = \"" + old_refresh +
                            "\"\naccess_token = \"old-access-1f2e3d4c5b6a7980\"\n"
                            "[credentials.cc.client_credentials]\nclient_id = \"id\"\n"
                            "client_secret = \"" +
                            secret + "\"\n");
    SecretAccessToken access(new_access);
    std::optional<SecretRefreshToken> refresh(SecretRefreshToken{new_refresh});
    const std::vector<std::string> markers = {old_refresh, new_refresh, new_access, secret};
    const OffsetDateTime now{1717243200, 0, 0};
    {
        test::FreedMemoryProbe probe(markers);
        auto r = rt::block_on(
            write_tokens_to_secrets_file(now, path, "c", std::move(access), std::move(refresh)));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(probe.report(), "");
    }
    EXPECT_NE(test::read_file(path).find(new_refresh), std::string::npos);

    // The same from the session's tokens, through the decision, to the renamed file.
    const std::string newer_access = "newer-access-3c2b1a0f9e8d7c6b5a49";
    const std::string newer_refresh = "newer-refresh-7d6c5b4a39281706f5e4";
    OAuthSession session{RefreshToken{SecretRefreshToken(newer_refresh)},
                         SecretAccessToken(newer_access),
                         AuthServer{"id", "https://issuer.example", std::nullopt}};
    const ConfigurationSource source{ConfigurationSource::File{dir.path() / "s.toml", path}};
    const std::vector<std::string> newer = {new_refresh, new_access, newer_access, newer_refresh,
                                            secret};
    test::ScopedEnv env;
    env.unset(kSecretsReadOnlyVariable);
    {
        test::FreedMemoryProbe probe(newer);
        auto r = rt::block_on(persist_tokens_unless_read_only(std::move(session), source, "c"));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(probe.report(), "");
    }
    EXPECT_NE(test::read_file(path).find(newer_refresh), std::string::npos);
}

// A write-back that adds keys or tables writes into the document's storage and reads the result
// a second time: the stored secrets and the new tokens still leave no trace when it is freed.
TEST(SecretWipe, ReshapingWriteBackLeavesNoTokenInFreedMemory) {
    const std::string stored = "stored-refresh-2e4c6a8b0d1f3e5a7c9b";
    const std::string secret = "client-secret-5c6d7e8f9a0b1c2d3e4f";
    const std::string new_access = "new-access-8a7b6c5d4e3f2a1b0c9d";
    const std::string new_refresh = "new-refresh-1a2b3c4d5e6f7a8b9c0d";
    const std::string others =
        "[credentials.cc.client_credentials]\nclient_id = \"id\"\n"
        "client_secret = '" +
        secret + "'\n";
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"keys added to the payload",
         "[credentials.c.token_payload]\nrefresh_token = \"" + stored + "\"\n" + others},
        {"the credential added under a table its sub-tables imply",
         others + "[credentials.d.token_payload]\nrefresh_token = \"" + stored + "\"\n"},
    };
    const std::optional<std::string> refresh = new_refresh;
    const std::vector<std::string> markers = {stored, secret, new_access, new_refresh};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const auto path = dir.write("secrets.toml", c.text);
        {
            test::FreedMemoryProbe probe(markers);
            auto r = rt::block_on(write_tokens_to_secrets_file(
                OffsetDateTime{1717243200, 0, 0}, path, "c", SecretAccessToken(new_access),
                std::optional<SecretRefreshToken>(SecretRefreshToken{*refresh})));
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(probe.report(), "");
        }
        const std::string written = test::read_file(path);
        EXPECT_NE(written.find(new_access), std::string::npos) << written;
        EXPECT_NE(written.find(secret), std::string::npos) << written;
    }
}

// The pieces of the Basic header (client id, ":", secret, and its base64 form) are wiped; the
// header itself goes out with the request.
TEST(SecretWipe, BasicHeaderLeavesNoSecretInFreedMemory) {
    const std::string secret = "client-secret-9f8e7d6c5b4a39281706";
    const ClientCredentials credentials{"the-client-id", ClientSecret(secret)};
    const std::vector<std::string> markers = {secret, "dGhlLWNsaWVudC1pZDpjbGllbnQtc2Vj"};
    std::string header;
    {
        test::FreedMemoryProbe probe(markers);
        header = basic_authorization(credentials.client_id, credentials.client_secret);
        EXPECT_EQ(probe.report(), "");
    }
    EXPECT_EQ(header.rfind("Basic dGhlLWNsaWVudC1pZDpjbGllbnQtc2Vj", 0), 0u);
    wipe(header);
}

// The loader reads the whole secrets file: neither its text nor the parsed document is left in
// memory once the credentials are taken.
TEST(SecretWipe, LoadingTheSecretsFileLeavesNoSecretInFreedMemory) {
    const std::string refresh = "stored-refresh-4b3a29180f7e6d5c4b3a";
    const std::string secret = "stored-secret-0a1b2c3d4e5f60718293";
    test::TempDir dir;
    const auto path =
        dir.write("secrets.toml", "[credentials.c.token_payload]\nrefresh_token = \"" + refresh +
                                      "\"\n[credentials.cc]\nclient_credentials = [\"id\", \"" +
                                      secret + "\"]\n");
    const std::vector<std::string> markers = {refresh, secret};
    {
        test::FreedMemoryProbe probe(markers);
        {
            auto loaded = read_secrets_file(path);
            ASSERT_TRUE(loaded) << loaded.error()->message();
            ASSERT_EQ(loaded->credentials.size(), 2u);
        }
        EXPECT_EQ(probe.report(), "");
    }
}

// The id token kept from the secrets file is a secret like the others.
TEST(SecretWipe, LoadedIdTokenLeavesNothingInFreedMemory) {
    const std::string id_token = "stored-id-token-8c7b6a594837261504f3";
    test::TempDir dir;
    const auto path = dir.write("secrets.toml",
                                "[credentials.c.token_payload]\nid_token = \"" + id_token + "\"\n");
    const std::vector<std::string> markers = {id_token};
    {
        test::FreedMemoryProbe probe(markers);
        {
            auto loaded = read_secrets_file(path);
            ASSERT_TRUE(loaded) << loaded.error()->message();
            const auto& payload = std::get<TokenPayload>(loaded->credentials.at("c"));
            ASSERT_TRUE(payload.id_token);
            EXPECT_EQ(*payload.id_token, id_token);
        }
        EXPECT_EQ(probe.report(), "");
    }
}

// Token responses: the JSON document is wiped once the tokens are taken out. (The JSON library's
// lexer keeps the raw text of the last string it read until it is freed; in this answer, as in
// a provider's usual one, that is not one of the tokens.)
TEST(SecretWipe, TokenResponsesLeaveNoTokenInFreedMemory) {
    const std::string access = "resp-access-9a8b7c6d5e4f30211203";
    const std::string refresh = "resp-refresh-1f2e3d4c5b6a79887766";
    const std::string body = R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                             R"(","id_token":")" + std::string(80, 'i') +
                             R"(","token_type":"Bearer","expires_in":300})";
    const std::vector<std::string> markers = {access, refresh};
    {
        test::FreedMemoryProbe probe(markers);
        {
            auto parsed = read_json_object(body, kRefreshTokenObject);
            ASSERT_TRUE(parsed) << parsed.error().message();
            auto credentials = read_json_object(body, kClientCredentialsObject);
            ASSERT_TRUE(credentials) << credentials.error().message();
        }
        EXPECT_EQ(probe.report(), "");
    }
}

// The external command's standard output is the token: the buffers that carried it are wiped.
TEST(SecretWipe, ExternalCommandLeavesNoTokenInFreedMemory) {
    const std::string token = "command-token-6f5e4d3c2b1a09f8e7d6";
    test::TempDir dir;
    const auto command = dir.write("token.sh", "#!/bin/sh\necho '" + token + "'\n");
    std::filesystem::permissions(command, std::filesystem::perms::owner_all);
    const std::vector<std::string> markers = {token};
    {
        test::FreedMemoryProbe probe(markers);
        {
            ExternallyManagedCredential credential{command, {}, 30};
            auto r = rt::block_on(run_external_command_for_token(std::move(credential)));
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, token);
            wipe(*r);
        }
        EXPECT_EQ(probe.report(), "");
    }
}

}  // namespace
}  // namespace kiv
