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
#include "rt/sync.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace kiv {

// Three shared handles; copies share the session, the refresh flag and the notification.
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

    // A copy of the current session, taken under the read lock.
    boost::asio::awaitable<OAuthSession> read_session() const;

    // "TokenDispatcher { lock: RwLock { data: ... }, refreshing: Mutex { data: false },
    // notify_refreshed: Notify { .. } }"; a lock held elsewhere shows "<locked>".
    std::string debug() const;

    // The session, when this handle is the only holder of it: then nothing else (no other copy,
    // no task) can read or change it. For a holder that must account for what the session owns
    // (the Python binding's garbage collector); nullptr otherwise.
    OAuthSession* session_if_sole_holder() const {
        return lock_ && lock_.use_count() == 1 ? &lock_->session : nullptr;
    }
    // True when both handles refer to the same token state.
    bool shares_state_with(const TokenDispatcher& other) const { return lock_ == other.lock_; }

    // The three shared parts.
    struct SessionLock {
        explicit SessionLock(OAuthSession s) : session(std::move(s)) {}
        rt::AsyncRwLock lock;
        OAuthSession session;  // read under a read guard, changed only under the write guard
    };
    struct RefreshFlag {
        rt::AsyncMutex mutex;
        bool refreshing = false;  // guarded by `mutex`
    };

  private:
    TokenDispatcher(std::shared_ptr<SessionLock> lock, std::shared_ptr<RefreshFlag> refreshing,
                    rt::Notify notify_refreshed)
        : lock_(std::move(lock)),
          refreshing_(std::move(refreshing)),
          notify_refreshed_(std::move(notify_refreshed)) {}

    std::shared_ptr<SessionLock> lock_;
    std::shared_ptr<RefreshFlag> refreshing_;
    rt::Notify notify_refreshed_;  // a handle to shared state itself

    friend class DispatcherOps;
    friend struct TokenDispatcherTestPeer;  // tests hold the flag mutex to order callers
};

// "None", or "Some(" + the dispatcher's debug form + ")".
std::string token_dispatcher_debug(const std::optional<TokenDispatcher>& dispatcher);

}  // namespace kiv
