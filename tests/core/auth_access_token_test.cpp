/*
 * Checks how an access token's JWT is judged: the direct decode at a fixed time, the session
 * checks against the system clock, and that a session's check agrees with the direct one however
 * its token was set or replaced. Tokens are built from raw JSON texts by jwt, so malformed headers
 * and claims can be fed in. The signature segment is never judged, since empty and non-base64
 * signatures pass. kNow fixes the time so that expiry boundaries fall on exact seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/access_token.hpp"
#include "run_awaitable.hpp"
#include "util/base64.hpp"

namespace kiv {
namespace {

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// Joins the two segments, each base64url-encoded without padding, with a literal signature;
// callers may pass any header and claims text, valid JSON or not.
std::string jwt(const std::string& header, const std::string& claims,
                const std::string& signature = "c2ln") {
    return base64url_encode_nopad(header) + "." + base64url_encode_nopad(claims) + "." + signature;
}

// exp goes in as raw JSON text, so strings, literals, arrays and exponent forms can be tried as
// well as plain numbers.
std::string exp_claims(const std::string& exp) { return R"({"sub":"u","exp":)" + exp + "}"; }

constexpr std::uint64_t kNow = 1'700'000'000;

// "" means the check passes; otherwise the error's message.
std::string check(const std::string& token, std::uint64_t now = kNow) {
    auto r = decode_access_token_jwt_at(token, now);
    return r ? "" : r.error().message();
}

// The cases pin a 60-second leeway: exp = kNow - 60 passes and kNow - 61 fails. A fractional exp
// is rounded first, so kNow - 61.5 becomes kNow - 60 and passes, while kNow - 61.4 becomes kNow -
// 61 and fails. 1.7e9 equals kNow, and the largest u64 passes as a far-future expiry.
TEST(AccessToken, ExpiryBoundaries) {
    const std::string expired = "The access token is invalid: ExpiredSignature";
    struct Case {
        std::string name;
        std::string exp;
        std::string want;
    } cases[] = {
        {"far future", "4102444800", ""},
        {"expires now", std::to_string(kNow), ""},
        {"exactly 60 s past", std::to_string(kNow - 60), ""},
        {"61 s past", std::to_string(kNow - 61), expired},
        {"long past", "1", expired},
        {"zero", "0", expired},
        {"fraction rounds up into the leeway", std::to_string(kNow - 61) + ".5", ""},
        {"fraction rounds down out of it", std::to_string(kNow - 61) + ".4", expired},
        {"exponent form", "1.7e9", ""},
        {"largest u64", "18446744073709551615", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(jwt(kHs256, exp_claims(c.exp))), c.want);
    }
}

// Every exp that cannot be read as a whole number of seconds in u64 range counts as missing rather
// than as a wrong type. This covers negatives (-0.6 rounds to -1), a quoted number, null, true, an
// array, 1e30, and 2^64, which is one past the largest u64 that passes above.
TEST(AccessToken, MissingExp) {
    const std::string missing = "The access token is invalid: Missing required claim: exp";
    const std::string table[] = {R"({})",
                                 R"({"sub":"u"})",
                                 exp_claims("-1"),
                                 exp_claims("-0.6"),
                                 exp_claims("\"123\""),
                                 exp_claims("null"),
                                 exp_claims("true"),
                                 exp_claims("[1]"),
                                 exp_claims("1e30"),
                                 exp_claims("18446744073709551616")};
    for (const std::string& claims : table) {
        SCOPED_TRACE(claims);
        EXPECT_EQ(check(jwt(kHs256, claims)), missing);
    }
}

TEST(AccessToken, StructureAndHeader) {
    const std::string valid_claims = exp_claims(std::to_string(kNow + 3600));
    const std::string body = base64url_encode_nopad(valid_claims);
    const std::string header = base64url_encode_nopad(kHs256);
    const std::string prefix = "The access token is invalid: ";
    struct Case {
        std::string name;
        std::string token;
        std::string want;  // "" passes; a prefix of the expected message otherwise
    } cases[] = {
        {"no dot", "abc", prefix + "InvalidToken"},
        {"one dot", header + "." + body, prefix + "InvalidToken"},
        {"empty", "", prefix + "InvalidToken"},
        {"empty signature", header + "." + body + ".", ""},
        {"garbage signature", header + "." + body + ".!!not base64!!", ""},
        {"every listed algorithm passes", jwt(R"({"alg":"EdDSA"})", valid_claims), ""},
        {"PS512", jwt(R"({"alg":"PS512","kid":"k1"})", valid_claims), ""},
        {"alg none", jwt(R"({"alg":"none"})", valid_claims), prefix + "JSON error: "},
        {"alg in other case", jwt(R"({"alg":"hs256"})", valid_claims), prefix + "JSON error: "},
        {"alg missing", jwt(R"({"typ":"JWT"})", valid_claims),
         prefix + "JSON error: missing field `alg`"},
        {"alg not a string", jwt(R"({"alg":256})", valid_claims), prefix + "JSON error: "},
        {"typ not a string", jwt(R"({"alg":"RS256","typ":1})", valid_claims),
         prefix + "JSON error: "},
        {"header not an object", jwt(R"(["HS256"])", valid_claims), prefix + "JSON error: "},
        {"duplicate alg", jwt(R"({"alg":"HS256","alg":"RS256"})", valid_claims),
         prefix + "JSON error: duplicate key in the header"},
        {"claims not an object", jwt(kHs256, "[1]"), prefix + "JSON error: "},
        {"claims not JSON", jwt(kHs256, "exp=1"), prefix + "JSON error: "},
        {"trailing content in claims", jwt(kHs256, valid_claims + " x"), prefix + "JSON error: "},
        {"padded header", base64url_encode_nopad(R"({"alg":"HS256"})") + "=." + body + ".s",
         prefix + "Base64 error: "},
        {"standard alphabet", "eyJ+." + body + ".s", prefix + "Base64 error: "},
        {"four segments: the header takes the extra dot", header + "." + header + "." + body + ".s",
         prefix + "Base64 error: "},
        {"header not UTF-8", jwt("{\"alg\":\"HS256\xff\"}", valid_claims),
         prefix + "UTF-8 error: "},
        {"claims not UTF-8", jwt(kHs256, "{\"exp\":1,\"n\":\"\xc0\xaf\"}"),
         prefix + "UTF-8 error: "},
        {"header checked before claims", jwt(R"({"alg":"none"})", "{"), prefix + "JSON error: "},
        {"claims checked before exp", jwt(kHs256, "{\"n\":1,\"n\":2}"),
         prefix + "JSON error: duplicate key in the claims"},
    };
    // Each algorithm in the listed set passes with an otherwise bare header.
    for (const char* alg : kJwtAlgorithms) {
        EXPECT_EQ(check(jwt(std::string(R"({"alg":")") + alg + "\"}", valid_claims)), "") << alg;
    }
    // The cases also fix the order of checks: the split gives any extra dot to the header, which
    // then fails base64; the header is judged before the claims; and the claims' JSON is judged
    // before their exp.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = check(c.token);
        if (c.want.empty()) {
            EXPECT_EQ(got, "");
        } else {
            // Only the prefix is compared, since the text after the fault kind comes from the
            // parser; the size check then requires some detail after the common prefix.
            EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
            EXPECT_GT(got.size(), prefix.size());
        }
    }
}

// A token pasted as a credential, or a hostile one, is never quoted back: the message names
// the kind of fault and where it lies.
TEST(AccessToken, MessagesNeverQuoteThePiecesOfTheToken) {
    const std::string valid_claims = exp_claims(std::to_string(kNow + 3600));
    const std::string prefix = "The access token is invalid: ";
    struct Case {
        std::string name;
        std::string token;
        std::string message;
    } cases[] = {
        {"unknown alg", jwt(R"({"alg":"SeCrEt"})", valid_claims),
         "JSON error: unknown variant for `alg`, expected one of `HS256`, `HS384`, `HS512`, "
         "`ES256`, `ES384`, `RS256`, `RS384`, `RS512`, `PS256`, `PS384`, `PS512`, `EdDSA`"},
        {"duplicate key", jwt(kHs256, R"({"SeCrEt":1,"SeCrEt":2,"exp":1})"),
         "JSON error: duplicate key in the claims"},
        {"bad literal", jwt(kHs256, R"({"exp":SeCrEt})"),
         "JSON error: parse error at line 1, column 8: syntax error while parsing value - invalid "
         "literal in the claims"},
        {"unterminated string", jwt(R"({"alg":"SeCrEt)", valid_claims),
         "JSON error: parse error at line 1, column 15: syntax error while parsing value - "
         "invalid string: missing closing quote in the header"},
        {"input that holds the library's own words",
         jwt(kHs256, "{\"exp\":\"SeCrEt'; expected SeCrEt\x01\"}"),
         "JSON error: parse error at line 1, column 33: syntax error while parsing value - invalid "
         "string: control character U+0001 (SOH) must be escaped to \\u0001 in the claims"},
        {"bad base64 byte", jwt(kHs256, valid_claims).insert(3, "*"),
         "Base64 error: invalid byte at offset 3 in the header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = check(c.token);
        EXPECT_EQ(got, prefix + c.message);
        // Each message names the fault and where it lies, such as offset 3 in the header for the
        // inserted '*', but none may contain the planted SeCrEt text or the offending byte itself.
        EXPECT_EQ(got.find("SeCrEt"), std::string::npos);
        EXPECT_EQ(got.find('*'), std::string::npos);
    }
}

// This test uses the system clock, so the expiries sit well away from it: 600 s ahead passes, and
// 120 s behind is past the 60 s leeway. No token gives its own message, and text that is not a JWT
// fails as InvalidToken.
TEST(AccessToken, ValidateUsesTheSessionTokenAndTheClock) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    const std::string fresh = jwt(kHs256, exp_claims(std::to_string(now + 600)));
    const std::string stale = jwt(kHs256, exp_claims(std::to_string(now - 120)));
    AuthServer server{"c", "https://issuer", std::nullopt};

    OAuthSession none{RefreshToken{}, std::nullopt, server};
    auto r0 = validate_access_token(none);
    ASSERT_FALSE(r0);
    EXPECT_EQ(r0.error().message(), "No access token has been requested.");

    OAuthSession ok{RefreshToken{}, SecretAccessToken(fresh), server};
    auto r1 = validate_access_token(ok);
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->expose(), fresh);
    EXPECT_TRUE(decode_access_token_jwt(fresh));

    OAuthSession old{RefreshToken{}, SecretAccessToken(stale), server};
    auto r2 = validate_access_token(old);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "The access token is invalid: ExpiredSignature");

    OAuthSession garbage{RefreshToken{}, SecretAccessToken("not a jwt"), server};
    EXPECT_EQ(validate_access_token(garbage).error().message(),
              "The access token is invalid: InvalidToken");
}

// A session's check, from the `exp` read when its token was set, against the direct check of
// the token's text: the same outcome for every token at every time, however the token got there.
TEST(SessionAccessToken, SameOutcomeAsTheDirectCheckAtEveryTime) {
    const std::string valid_claims = exp_claims(std::to_string(kNow));
    // The tokens pass, sit on the leeway edge, expire at the largest u64 or at zero, lack exp, or
    // fail in each earlier stage, including a two-segment token, plain text and the empty string.
    const std::vector<std::string> tokens = {
        jwt(kHs256, valid_claims),
        jwt(kHs256, exp_claims(std::to_string(kNow - 61) + ".5")),
        jwt(kHs256, exp_claims("18446744073709551615")),
        jwt(kHs256, exp_claims("0")),
        jwt(kHs256, R"({"sub":"u"})"),
        jwt(kHs256, exp_claims("-1")),
        jwt(R"({"alg":"none"})", valid_claims),
        jwt(kHs256, "{\"n\":1,\"n\":2}"),
        jwt(kHs256, valid_claims).insert(3, "*"),
        jwt(kHs256, "{\"exp\":1,\"n\":\"\xc0\xaf\"}"),
        base64url_encode_nopad(kHs256) + "." + base64url_encode_nopad(valid_claims),
        "not a jwt",
        "",
    };
    // The times run from 0 to the largest u64, around the kNow + 60 edge of the first token.
    const std::uint64_t times[] = {0,
                                   kNow - 1,
                                   kNow,
                                   kNow + 60,
                                   kNow + 61,
                                   kNow + 3600,
                                   18446744073709551615u - 1,
                                   std::numeric_limits<std::uint64_t>::max()};
    const AuthServer server{"c", "https://issuer", std::nullopt};

    // The session's outcome at every time against the direct one.
    auto expect_same = [&](const OAuthSession& session, const std::string& token) {
        for (std::uint64_t now : times) {
            SCOPED_TRACE(now);
            auto direct = decode_access_token_jwt_at(token, now);
            auto cached = validate_access_token_at(session, now);
            // Both checks must agree on pass or fail at every time; a session failure must also be
            // of the InvalidAccessToken kind and carry the direct check's message.
            ASSERT_EQ(bool(cached), bool(direct));
            if (cached) {
                EXPECT_EQ(cached->expose(), token);
            } else {
                EXPECT_TRUE(cached.error().is<TokenError::InvalidAccessToken>());
                EXPECT_EQ(cached.error().message(), direct.error().message());
            }
        }
    };
    const std::string before_valid = jwt(kHs256, exp_claims("4102444800"));
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        OAuthSession made{RefreshToken{}, SecretAccessToken(token), server};
        expect_same(made, token);

        // Replaced over a token whose check is warm, valid or not.
        for (const std::string& previous : {before_valid, std::string("garbage")}) {
            // A first check at kNow may leave a remembered outcome for the previous token.
            // Replacing just the token, or the whole session with a clone, must make every later
            // check follow the new token.
            OAuthSession assigned{RefreshToken{}, SecretAccessToken(previous), server};
            (void)validate_access_token_at(assigned, kNow);
            assigned.access_token = SecretAccessToken(token);
            expect_same(assigned, token);

            OAuthSession replaced{RefreshToken{}, SecretAccessToken(previous), server};
            (void)validate_access_token_at(replaced, kNow);
            replaced = oauth_session_clone(made);
            expect_same(replaced, token);
        }

        OAuthSession clone = oauth_session_clone(made);
        expect_same(clone, token);
        OAuthSession moved = std::move(clone);
        expect_same(moved, token);
        // The session moved from keeps no token, and so no outcome of one.
        EXPECT_FALSE(clone.access_token);  // NOLINT(bugprone-use-after-move)
        // After the move, the emptied session fails as NoAccessToken, the kind for no token, not
        // as InvalidAccessToken.
        EXPECT_TRUE(validate_access_token_at(clone, kNow).error().is<TokenError::NoAccessToken>());

        OAuthSession emptied = oauth_session_clone(made);
        // Clearing by reset and clearing by assigning nullopt must both leave the session with no
        // token to judge.
        emptied.access_token.reset();
        EXPECT_TRUE(
            validate_access_token_at(emptied, kNow).error().is<TokenError::NoAccessToken>());
        emptied.access_token = std::nullopt;
        EXPECT_TRUE(
            validate_access_token_at(emptied, kNow).error().is<TokenError::NoAccessToken>());
    }
}

// The clock is compared on every check: a token that was valid is refused once time passes its
// expiry and the leeway, and accepted again at an earlier time.
TEST(SessionAccessToken, TheClockIsReadOnEveryCheck) {
    const std::string token = jwt(kHs256, exp_claims(std::to_string(kNow)));
    OAuthSession session{RefreshToken{}, SecretAccessToken(token), {"c", "https://i", {}}};
    const std::string expired = "The access token is invalid: ExpiredSignature";
    // A token with exp = kNow passes through kNow + 60 and fails at kNow + 61; going back to kNow
    // + 60 passes again, so a refusal is not remembered.
    ASSERT_TRUE(validate_access_token_at(session, kNow));
    ASSERT_TRUE(validate_access_token_at(session, kNow + 60));
    auto later = validate_access_token_at(session, kNow + 61);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), expired);
    EXPECT_TRUE(validate_access_token_at(session, kNow + 60));

    // With the current time: made valid for two more seconds at most, refused after them.
    auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // An exp 59 s behind now stays valid until now exceeds exp + 60, at most two whole seconds
    // ahead. The loop polls every 20 ms until then, and the check right after must refuse.
    const auto exp = now() - 59;
    session.access_token = SecretAccessToken(jwt(kHs256, exp_claims(std::to_string(exp))));
    ASSERT_TRUE(validate_access_token(session));
    while (now() <= exp + 60) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = validate_access_token(session);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expired);
}

// Hands out the queued tokens one per call.
class QueuedRefresh final : public RefreshCallable {
  public:
    // Each call takes the front token, so a test queues one token per refresh it makes. The mutex
    // serializes calls because the const operator changes the mutable queue.
    explicit QueuedRefresh(std::deque<std::string> tokens) : tokens_(std::move(tokens)) {}
    boost::asio::awaitable<RefreshResult> operator()(AuthServer) const override {
        std::lock_guard lock(mutex_);
        std::string next = tokens_.front();
        tokens_.pop_front();
        co_return next;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::deque<std::string> tokens_;
};

TEST(SessionAccessToken, ARefreshedTokenIsCheckedAfresh) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    const std::string fresh = jwt(kHs256, exp_claims(std::to_string(now + 3600)));
    const std::string stale = jwt(kHs256, exp_claims(std::to_string(now - 3600)));
    const std::string no_exp = jwt(kHs256, R"({"sub":"u"})");
    // Five queued tokens for the five refreshes below: stale, fresh, a text that is not a JWT, one
    // without exp, and fresh again.
    RefreshFunction fn = std::make_shared<QueuedRefresh>(
        std::deque<std::string>{stale, fresh, "opaque", no_exp, fresh});
    OAuthSession session{ExternallyManaged{fn}, SecretAccessToken(fresh), {"c", "https://i", {}}};
    const std::string prefix = "The access token is invalid: ";
    const std::string outcomes[] = {prefix + "ExpiredSignature", "", prefix + "InvalidToken",
                                    prefix + "Missing required claim: exp", ""};
    ASSERT_TRUE(validate_access_token(session));
    for (const std::string& want : outcomes) {
        SCOPED_TRACE(want);
        auto refreshed = test::run_awaitable(session.refresh_access_token());
        // The refresh itself succeeds whatever the token is; judging the token is left to the
        // validation that follows.
        ASSERT_TRUE(refreshed);
        auto r = validate_access_token(session);
        EXPECT_EQ(r ? "" : r.error().message(), want);
        if (r) {
            // A passing check returns the very token the refresh produced.
            EXPECT_EQ(r->expose(), refreshed->expose());
        }
    }
}

}  // namespace
}  // namespace kiv
