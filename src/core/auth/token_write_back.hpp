// TokenWriteBack: what a refresh does with the refreshed session, handed to the dispatcher by
// whoever builds the configuration (the secrets file for a configuration loaded from the files,
// nothing for one from the builder).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "auth/session.hpp"
#include "config/secrets_write_error.hpp"
#include "util/result.hpp"

namespace kiv {

// Called with a copy of the session after each successful refresh, outside the dispatcher's
// locks; its error fails that token call. Copies share one callable, so copying a configuration
// costs a reference count at most; an empty write-back writes nothing.
class TokenWriteBack {
  public:
    using Function = std::function<boost::asio::awaitable<Status<SecretsWriteError>>(OAuthSession)>;

    TokenWriteBack() = default;
    explicit TokenWriteBack(Function write)
        : write_(write ? std::make_shared<const Function>(std::move(write)) : nullptr) {}

    explicit operator bool() const { return write_ != nullptr; }

    // Runs the callable on the session; success at once when empty.
    boost::asio::awaitable<Status<SecretsWriteError>> operator()(OAuthSession session) const;

  private:
    std::shared_ptr<const Function> write_;
};

}  // namespace kiv
