// TokenDispatcher: one current OAuthSession shared by every copy of a configuration. Hands out the
// current access token while it passes the check, and otherwise lets exactly one refresh run at
// a time while the other callers wait for its outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "auth/session.hpp"
#include "auth/token_error.hpp"
#include "auth/token_write_back.hpp"
#include "rt/fork.hpp"
#include "rt/sync.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

// A handle on shared state; copies share the session, the refresh flag and the notification.
class TokenDispatcher {
  public:
    // TokenDispatcher::new: the flag false and nobody waiting.
    static TokenDispatcher create(OAuthSession session);

    // A valid access token: the current one from the fast path under the read lock, else the
    // outcome of a refresh (this caller's own, or the one in flight). This caller's own refresh
    // hands the refreshed session to `write_back` before the waiters are woken.
    boost::asio::awaitable<Result<SecretAccessToken, TokenError>> validate_or_refresh(
        TokenWriteBack write_back) const;
    // The same for a task that keeps this dispatcher alive until the awaitable completes: no
    // handle is copied, so a fast-path call writes no shared reference count.
    boost::asio::awaitable<Result<SecretAccessToken, TokenError>> validate_or_refresh_borrowed(
        TokenWriteBack write_back) const;

    // The current access token when it is valid and the read lock can be had at once: the fast
    // path of validate_or_refresh without a task. Empty when the caller must take the full path.
    std::optional<SecretAccessToken> valid_token_now() const;

    // A copy of the current session, taken under the read lock.
    boost::asio::awaitable<OAuthSession> read_session() const;

    // "TokenDispatcher { lock: RwLock { data: ... }, refreshing: Mutex { data: false },
    // notify_refreshed: Notify { .. } }"; a lock held elsewhere shows "<locked>".
    std::string debug() const;

    // The session, when this handle is the only holder of it: then nothing else (no other copy,
    // no task) can read or change it. For a holder that must account for what the session owns
    // (the Python binding's garbage collector); nullptr otherwise.
    OAuthSession* session_if_sole_holder() const {
        return shared_ && shared_.use_count() == 1 ? &shared_->session : nullptr;
    }
    // True when both handles refer to the same token state.
    bool shares_state_with(const TokenDispatcher& other) const { return shared_ == other.shared_; }

    // What guards the session and orders the refreshes. Made anew in a fork's child on first use
    // there: a refresh in flight at the fork counts as failed in the child, whose next call
    // refreshes again.
    struct Sync {
        rt::AsyncRwLock lock;  // the session: read under a read guard, changed under the write one
        rt::AsyncMutex flag_mutex;
        bool refreshing = false;  // guarded by `flag_mutex`
        rt::Notify notify_refreshed;
    };
    struct Shared {
        explicit Shared(OAuthSession s) : session(std::move(s)) {}
        rt::PerFork<Sync> sync;
        OAuthSession session;
    };

  private:
    explicit TokenDispatcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<Shared> shared_;

    friend class DispatcherOps;
#ifdef KIV_TEST_HOOKS
    friend struct TokenDispatcherTestPeer;  // tests hold the flag mutex to order callers
#endif
};

// "None", or "Some(" + the dispatcher's debug form + ")".
std::string token_dispatcher_debug(const std::optional<TokenDispatcher>& dispatcher);

}  // namespace kiv
