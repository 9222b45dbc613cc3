// The three secret wrappers: a text that never shows itself in debug forms or messages.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kiv {

namespace detail {
// Overwrites the bytes before the memory goes back to the allocator.
void cleanse(std::string& s) noexcept;
}  // namespace detail

template <class Tag>
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string text) : text_(std::move(text)) {}
    SecretText(const SecretText&) = default;
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {}
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            detail::cleanse(text_);
            text_ = other.text_;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            detail::cleanse(text_);
            text_ = std::move(other.text_);
        }
        return *this;
    }
    ~SecretText() { detail::cleanse(text_); }

    // The one way to read the text.
    const std::string& expose() const noexcept { return text_; }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }

    // "<Name>(<REDACTED len: N>)", N the length in bytes.
    std::string debug() const {
        return std::string(Tag::name) + "(<REDACTED len: " + std::to_string(text_.size()) + ">)";
    }

    friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

  private:
    std::string text_;
};

struct ClientSecretTag {
    static constexpr std::string_view name = "ClientSecret";
};
struct SecretAccessTokenTag {
    static constexpr std::string_view name = "SecretAccessToken";
};
struct SecretRefreshTokenTag {
    static constexpr std::string_view name = "SecretRefreshToken";
};

using ClientSecret = SecretText<ClientSecretTag>;
using SecretAccessToken = SecretText<SecretAccessTokenTag>;
using SecretRefreshToken = SecretText<SecretRefreshTokenTag>;

inline std::string client_secret_debug(const ClientSecret& s) { return s.debug(); }
inline std::string secret_access_token_debug(const SecretAccessToken& s) { return s.debug(); }
inline std::string secret_refresh_token_debug(const SecretRefreshToken& s) { return s.debug(); }

}  // namespace kiv
