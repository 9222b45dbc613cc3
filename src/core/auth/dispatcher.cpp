#include "auth/dispatcher.hpp"

#include "auth/access_token.hpp"
#include "rt/task.hpp"

namespace kiv {

using TokenResult = Result<SecretAccessToken, TokenError>;

// The coroutines take the dispatcher by value, so a task keeps the shared parts alive even when
// the caller's handle goes away; validate_or_refresh borrows it from a task that owns it, so
// that the fast path copies no handle.
class DispatcherOps {
  public:
    static boost::asio::awaitable<OAuthSession> read_session(TokenDispatcher d) {
        auto reading = d.shared_->sync.get().lock.read();
        auto guard = co_await std::move(reading);
        co_return oauth_session_clone(d.shared_->session);
    }

    static boost::asio::awaitable<TokenResult> validate_or_refresh(const TokenDispatcher& d,
                                                                   TokenWriteBack write_back);

    static boost::asio::awaitable<TokenResult> validate_or_refresh_owning(
        TokenDispatcher d, TokenWriteBack write_back) {
        auto task = validate_or_refresh(d, std::move(write_back));
        co_return co_await std::move(task);
    }

    static std::string debug(const TokenDispatcher& d);

  private:
    // Ends a refresh on every outcome: finish() clears the flag and wakes the waiters. When the
    // refreshing task is dropped first, the destructor hands that work to a task of its own, as
    // a coroutine that is being unwound can no longer suspend to take the mutex.
    class RefreshEnd {
      public:
        explicit RefreshEnd(TokenDispatcher d) : d_(std::move(d)) {}
        RefreshEnd(const RefreshEnd&) = delete;
        RefreshEnd& operator=(const RefreshEnd&) = delete;
        ~RefreshEnd() {
            if (armed_) {
                auto task = end(d_);
                rt::spawn_detached(std::move(task));
            }
        }

        boost::asio::awaitable<void> finish() {
            auto task = end(d_);
            co_await std::move(task);
            armed_ = false;
        }

      private:
        // No suspension between clearing the flag and the wake-up, so a drop cannot split them.
        static boost::asio::awaitable<void> end(TokenDispatcher d) {
            TokenDispatcher::Sync& sync = d.shared_->sync.get();
            auto locking = sync.flag_mutex.lock();
            auto guard = co_await std::move(locking);
            sync.refreshing = false;
            guard.unlock();
            sync.notify_refreshed.notify_waiters();
        }

        TokenDispatcher d_;
        bool armed_ = true;
    };

    static TokenResult token_of(const OAuthSession& session) {
        if (!session.access_token) return err(TokenError(TokenError::NoAccessToken{}));
        return *session.access_token;
    }
};

boost::asio::awaitable<TokenResult> DispatcherOps::validate_or_refresh(const TokenDispatcher& d,
                                                                       TokenWriteBack write_back) {
    TokenDispatcher::Shared& shared = *d.shared_;
    TokenDispatcher::Sync& sync = shared.sync.get();
    // Fast path: shared, so callers with a valid token never serialise; while no writer is
    // around the read lock is taken without suspending.
    {
        auto guard = sync.lock.try_read();
        if (!guard.owns_lock()) {
            auto reading = sync.lock.read();
            guard = co_await std::move(reading);
        }
        auto valid = validate_access_token(shared.session);
        if (valid) co_return valid;
    }

    {
        auto locking = sync.flag_mutex.lock();
        auto guard = co_await std::move(locking);
        if (sync.refreshing) {
            // Registered before the mutex is released, so a refresh that ends in between still
            // wakes this task.
            auto registration = sync.notify_refreshed.register_waiter();
            guard.unlock();
            co_await registration.wait();
            auto read = read_session(d);
            OAuthSession current = co_await std::move(read);
            co_return token_of(current);
        }
        sync.refreshing = true;
    }
    RefreshEnd end(d);

    std::optional<OAuthSession> refreshed;
    {
        auto writing = sync.lock.write();
        auto guard = co_await std::move(writing);
        auto refresh = shared.session.refresh_access_token();
        auto outcome = co_await std::move(refresh);
        if (!outcome) {
            guard.unlock();
            co_await end.finish();
            co_return err(std::move(outcome).error());
        }
        refreshed.emplace(oauth_session_clone(shared.session));
    }

    // No dispatcher lock is held during the write-back; waiters are woken after it.
    TokenResult token = token_of(*refreshed);
    Status<SecretsWriteError> written = Unit{};
    if (write_back) {
        auto persist = write_back(std::move(*refreshed));
        written = co_await std::move(persist);
    }
    co_await end.finish();
    if (!written) co_return err(TokenError(TokenError::Write{std::move(written).error()}));
    co_return token;
}

std::string DispatcherOps::debug(const TokenDispatcher& d) {
    TokenDispatcher::Sync& sync = d.shared_->sync.get();
    std::string out = "TokenDispatcher { lock: RwLock { data: ";
    if (auto guard = sync.lock.try_read(); guard.owns_lock()) {
        out += oauth_session_debug(d.shared_->session);
    } else {
        out += "<locked>";
    }
    out += " }, refreshing: Mutex { data: ";
    if (auto guard = sync.flag_mutex.try_lock(); guard.owns_lock()) {
        out += sync.refreshing ? "true" : "false";
    } else {
        out += "<locked>";
    }
    out += " }, notify_refreshed: Notify { .. } }";
    return out;
}

TokenDispatcher TokenDispatcher::create(OAuthSession session) {
    return TokenDispatcher(std::make_shared<Shared>(std::move(session)));
}

boost::asio::awaitable<TokenResult> TokenDispatcher::validate_or_refresh(
    TokenWriteBack write_back) const {
    return DispatcherOps::validate_or_refresh_owning(*this, std::move(write_back));
}

boost::asio::awaitable<TokenResult> TokenDispatcher::validate_or_refresh_borrowed(
    TokenWriteBack write_back) const {
    return DispatcherOps::validate_or_refresh(*this, std::move(write_back));
}

std::optional<SecretAccessToken> TokenDispatcher::valid_token_now() const {
    auto guard = shared_->sync.get().lock.try_read();
    if (!guard.owns_lock()) return std::nullopt;
    auto valid = validate_access_token(shared_->session);
    if (!valid) return std::nullopt;
    return std::move(*valid);
}

boost::asio::awaitable<OAuthSession> TokenDispatcher::read_session() const {
    return DispatcherOps::read_session(*this);
}

std::string TokenDispatcher::debug() const { return DispatcherOps::debug(*this); }

std::string token_dispatcher_debug(const std::optional<TokenDispatcher>& dispatcher) {
    return dispatcher ? "Some(" + dispatcher->debug() + ")" : "None";
}

}  // namespace kiv
