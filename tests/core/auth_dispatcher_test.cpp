// The token dispatcher under contention, failure and cancellation, with a refresh function whose
// timing and outcome the test controls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "auth/dispatcher.hpp"
#include "auth/token_persistence.hpp"
#include "client/builder.hpp"
#include "client/configuration.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"
#include "util/base64.hpp"

namespace kiv {

// Lets the tests hold the dispatcher's locks to put callers in a known order.
struct TokenDispatcherTestPeer {
    static TokenDispatcher::Sync& sync(const TokenDispatcher& d) { return d.shared_->sync.get(); }
    static rt::AsyncMutex::Guard hold_flag_mutex(const TokenDispatcher& d) {
        return sync(d).flag_mutex.try_lock();
    }
    static rt::AsyncRwLock::ReadGuard hold_read_lock(const TokenDispatcher& d) {
        return sync(d).lock.try_read();
    }
    static std::size_t flag_mutex_waiters(const TokenDispatcher& d) {
        return sync(d).flag_mutex.waiting();
    }
    static std::size_t lock_waiters(const TokenDispatcher& d) { return sync(d).lock.waiting(); }
    static std::size_t refresh_waiters(const TokenDispatcher& d) {
        return sync(d).notify_refreshed.waiting();
    }
};

namespace {

using namespace std::chrono_literals;
using Peer = TokenDispatcherTestPeer;
using TokenResult = Result<SecretAccessToken, TokenError>;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A JWT whose exp lies `offset` seconds from now; `tag` makes each token distinct.
std::string make_jwt(std::int64_t offset, const std::string& tag) {
    return base64url_encode_nopad(R"({"alg":"RS256"})") + "." +
           base64url_encode_nopad(R"({"sub":")" + tag + R"(","exp":)" +
                                  std::to_string(now_seconds() + offset) + "}") +
           ".sig";
}

// What the controlled refresh function does; shared by the test and the callable.
struct Control {
    std::atomic<int> calls{0};
    std::atomic<bool> open{true};   // false: each call waits until it is opened
    std::atomic<bool> fail{false};  // fail instead of returning a token
    std::atomic<int> yields{0};     // extra suspension points inside each call
    std::atomic<std::int64_t> token_offset{3600};

    // Polls until `pred` holds or a generous limit passes.
    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

class ControlledRefresh final : public RefreshCallable {
  public:
    explicit ControlledRefresh(std::shared_ptr<Control> c) : c_(std::move(c)) {}
    boost::asio::awaitable<RefreshResult> operator()(AuthServer) const override {
        std::shared_ptr<Control> c = c_;
        int n = ++c->calls;
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(ex);
        for (int i = 0; i < c->yields.load() || !c->open.load(); ++i) {
            timer.expires_after(c->open.load() ? 0ms : 1ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (c->fail) co_return err(RefreshFailure{"refused " + std::to_string(n)});
        co_return make_jwt(c->token_offset, "refresh-" + std::to_string(n));
    }

  private:
    std::shared_ptr<Control> c_;
};

TokenDispatcher make_dispatcher(const std::shared_ptr<Control>& control,
                                std::optional<std::string> current) {
    std::optional<SecretAccessToken> token;
    if (current) token.emplace(*current);
    RefreshFunction fn = std::make_shared<ControlledRefresh>(control);
    return TokenDispatcher::create(OAuthSession{ExternallyManaged{std::move(fn)}, std::move(token),
                                                AuthServer{"cid", "https://issuer", std::nullopt}});
}

ConfigurationSource builder_source() { return ConfigurationSource{ConfigurationSource::Builder{}}; }

// Runs many callers as runtime tasks and collects their outcomes (or a cancellation).
class Callers {
  public:
    // Starts one validate_or_refresh task; returns its handle.
    rt::TaskHandle start(const TokenDispatcher& d, TokenWriteBack write_back = {}) {
        auto slot = std::make_shared<std::promise<std::optional<TokenResult>>>();
        futures_.push_back(slot->get_future());
        auto task = d.validate_or_refresh(std::move(write_back));
        return rt::spawn(std::move(task), [slot](rt::TaskResult<TokenResult> r) {
            if (r.has_value()) {
                slot->set_value(std::move(r).value());
            } else {
                slot->set_value(std::nullopt);  // dropped
            }
        });
    }
    // How many callers have an outcome (or were dropped) by now.
    std::size_t finished() const {
        std::size_t n = 0;
        for (const auto& f : futures_) n += f.wait_for(0s) == std::future_status::ready ? 1 : 0;
        return n;
    }
    // Every outcome; fails the test when one does not arrive in time (a lost wake-up).
    std::vector<std::optional<TokenResult>> wait_all(std::chrono::seconds limit = 60s) {
        std::vector<std::optional<TokenResult>> out;
        auto end = std::chrono::steady_clock::now() + limit;
        for (auto& f : futures_) {
            if (f.wait_until(end) != std::future_status::ready) {
                ADD_FAILURE() << "a caller never finished";
                out.emplace_back(std::nullopt);
                continue;
            }
            out.push_back(f.get());
        }
        futures_.clear();
        return out;
    }

  private:
    std::vector<std::future<std::optional<TokenResult>>> futures_;
};

TokenResult call(const TokenDispatcher& d) {
    auto task = d.validate_or_refresh(TokenWriteBack());
    return rt::block_on(std::move(task));
}

OAuthSession read(const TokenDispatcher& d) {
    auto task = d.read_session();
    return rt::block_on(std::move(task));
}

// Idle: the flag is clear and the lock free.
bool idle(const TokenDispatcher& d) {
    std::string form = d.debug();
    return form.find("refreshing: Mutex { data: false }") != std::string::npos &&
           form.find("RwLock { data: OAuthSession") != std::string::npos;
}

TEST(Dispatcher, ValidTokenTakesTheFastPath) {
    auto control = std::make_shared<Control>();
    std::string valid = make_jwt(600, "stored");
    TokenDispatcher d = make_dispatcher(control, valid);
    for (int i = 0; i < 3; ++i) {
        TokenResult r = call(d);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->expose(), valid);
    }
    EXPECT_EQ(control->calls, 0);
}

boost::asio::awaitable<void> take_write_lock(TokenDispatcher d) {
    auto writing = Peer::sync(d).lock.write();
    auto guard = co_await std::move(writing);
}

// The fast path without a task: the token when it is valid and the read lock can be had at once;
// nothing (and no refresh started) when the token is not valid or a writer holds or waits.
TEST(Dispatcher, ValidTokenNowOnlyWhenValidAndTheLockIsFree) {
    auto control = std::make_shared<Control>();
    std::string valid = make_jwt(600, "stored");
    TokenDispatcher d = make_dispatcher(control, valid);
    std::optional<SecretAccessToken> now = d.valid_token_now();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->expose(), valid);

    std::optional<rt::AsyncRwLock::ReadGuard> reader(Peer::hold_read_lock(d));
    ASSERT_TRUE(reader->owns_lock());
    EXPECT_TRUE(d.valid_token_now());  // readers share the lock
    std::promise<void> written;
    rt::spawn(take_write_lock(d), [&written](rt::TaskResult<Unit>) { written.set_value(); });
    while (Peer::lock_waiters(d) == 0) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(d.valid_token_now());  // a waiting writer goes first
    reader.reset();
    written.get_future().wait();
    EXPECT_TRUE(d.valid_token_now());

    TokenDispatcher expired = make_dispatcher(control, make_jwt(-3600, "old"));
    EXPECT_FALSE(expired.valid_token_now());
    EXPECT_TRUE(idle(expired));
    EXPECT_EQ(control->calls, 0);
}

// Each new token is checked on the next call: a refreshed token that is already expired or not
// a JWT sends the next caller to a refresh again, and a token that was valid on the fast path is
// refused once the clock passes its expiry.
TEST(Dispatcher, EachNewTokenIsCheckedAfreshAndTheClockOnEveryCall) {
    auto control = std::make_shared<Control>();
    control->token_offset = -3600;
    TokenDispatcher d = make_dispatcher(control, make_jwt(-3600, "old"));
    TokenResult first = call(d);
    ASSERT_TRUE(first);
    EXPECT_EQ(control->calls, 1);
    TokenResult second = call(d);
    ASSERT_TRUE(second);
    EXPECT_EQ(control->calls, 2);
    EXPECT_NE(second->expose(), first->expose());

    // Valid for two more seconds at most: served from the fast path, then refreshed.
    control->token_offset = -59;
    const std::int64_t exp = now_seconds() - 59;
    ASSERT_TRUE(call(d));
    EXPECT_EQ(control->calls, 3);
    const std::string current = read(d).access_token->expose();
    TokenResult warm = call(d);
    if (now_seconds() <= exp + 60) {
        ASSERT_TRUE(warm);
        EXPECT_EQ(warm->expose(), current);
        EXPECT_EQ(control->calls, 3);
    }
    control->token_offset = 3600;
    while (now_seconds() <= exp + 61) std::this_thread::sleep_for(20ms);
    const int before = control->calls;
    TokenResult later = call(d);
    ASSERT_TRUE(later);
    EXPECT_EQ(control->calls, before + 1);
    EXPECT_NE(later->expose(), current);
    EXPECT_TRUE(call(d));
    EXPECT_EQ(control->calls, before + 1);
}

TEST(Dispatcher, ThousandConcurrentCallersShareOneRefresh) {
    struct Case {
        std::string name;
        std::optional<std::string> stored;
    } cases[] = {
        {"expired token", make_jwt(-3600, "old")},
        {"no token", std::nullopt},
        {"token that is not a JWT", std::string("opaque")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<Control>();
        control->open = false;
        TokenDispatcher d = make_dispatcher(control, c.stored);
        Callers callers;
        for (int i = 0; i < 1000; ++i) callers.start(d);
        // Every other caller ends up queued on the read lock behind the refresh's writer, or
        // registered for the refresh's outcome; none can get further until it ends.
        ASSERT_TRUE(Control::eventually([&] {
            return control->calls.load() == 1 &&
                   Peer::lock_waiters(d) + Peer::refresh_waiters(d) == 999;
        }));
        control->open = true;
        auto results = callers.wait_all();
        EXPECT_EQ(control->calls, 1);
        std::string first;
        for (const auto& r : results) {
            ASSERT_TRUE(r && *r) << (r ? r->error().message() : "dropped");
            if (first.empty()) first = (*r)->expose();
            EXPECT_EQ((*r)->expose(), first);
        }
        EXPECT_NE(first.find('.'), std::string::npos);
        EXPECT_EQ(read(d).access_token->expose(), first);
        EXPECT_TRUE(idle(d));
    }
}

TEST(Dispatcher, FailedRefreshWakesWaitersAndTheNextCallRefreshesAgain) {
    struct Case {
        std::string name;
        std::optional<std::string> stored;
    } cases[] = {
        {"expired token kept", make_jwt(-3600, "old")},
        {"no token", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<Control>();
        control->open = false;
        control->fail = true;
        TokenDispatcher d = make_dispatcher(control, c.stored);
        Callers callers;
        for (int i = 0; i < 200; ++i) callers.start(d);
        ASSERT_TRUE(Control::eventually([&] { return control->calls.load() == 1; }));
        std::this_thread::sleep_for(100ms);
        control->open = true;
        int refused = 0;
        for (const auto& r : callers.wait_all()) {
            ASSERT_TRUE(r);
            if (*r) {
                // A woken waiter returns the previous token without checking it.
                ASSERT_TRUE(c.stored);
                EXPECT_EQ((*r)->expose(), *c.stored);
            } else if (r->error().is<TokenError::NoAccessToken>()) {
                EXPECT_FALSE(c.stored);
            } else {
                EXPECT_TRUE(r->error().is<TokenError::ExternallyManaged>()) << r->error().message();
                EXPECT_EQ(r->error().message().rfind(
                              "Failed to request an externally managed access token: refused ", 0),
                          0u);
                ++refused;
            }
        }
        EXPECT_GE(refused, 1);
        EXPECT_EQ(refused, control->calls.load());  // every refresh answered its own caller
        EXPECT_TRUE(idle(d));
        EXPECT_EQ(read(d).access_token.has_value(), c.stored.has_value());

        // The flag was cleared: the next call refreshes instead of waiting forever.
        int before = control->calls;
        control->fail = false;
        TokenResult next = call(d);
        ASSERT_TRUE(next) << next.error().message();
        EXPECT_EQ(control->calls, before + 1);
        EXPECT_EQ(next->expose(), read(d).access_token->expose());
    }
}

// Holds the flag mutex while the refresher and then `waiters` callers queue on it, so that on
// release the first refreshes and all the others register for its outcome.
struct Ordered {
    Ordered(const TokenDispatcher& d, const std::shared_ptr<Control>& control, int waiters,
            TokenWriteBack refresher_write_back = {}) {
        control->open = false;
        auto held = Peer::hold_flag_mutex(d);
        EXPECT_TRUE(held.owns_lock());
        refresher = first.start(d, std::move(refresher_write_back));
        EXPECT_TRUE(Control::eventually([&] { return Peer::flag_mutex_waiters(d) == 1; }));
        for (int i = 0; i < waiters; ++i) handles.push_back(others.start(d));
        EXPECT_TRUE(Control::eventually(
            [&] { return Peer::flag_mutex_waiters(d) == std::size_t(waiters) + 1; }));
        held.unlock();
        EXPECT_TRUE(Control::eventually([&] {
            return control->calls.load() == 1 && Peer::refresh_waiters(d) == std::size_t(waiters);
        }));
    }
    Callers first, others;
    rt::TaskHandle refresher{nullptr};
    std::vector<rt::TaskHandle> handles;
};

TEST(Dispatcher, RegisteredWaitersReturnTheRefreshOutcome) {
    const std::string old = make_jwt(-3600, "old");
    struct Case {
        std::string name;
        std::optional<std::string> stored;
        bool fail;
    } cases[] = {
        {"success", old, false},
        {"failure keeps the old token", old, true},
        {"failure without a token", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto control = std::make_shared<Control>();
        TokenDispatcher d = make_dispatcher(control, c.stored);
        Ordered ordered(d, control, 20);
        control->fail = c.fail;
        control->open = true;
        auto mine = ordered.first.wait_all(20s);
        ASSERT_TRUE(mine[0]);
        std::string expected_waiter_result;
        if (c.fail) {
            ASSERT_FALSE(*mine[0]);
            EXPECT_EQ(mine[0]->error().message(),
                      "Failed to request an externally managed access token: refused 1");
            expected_waiter_result =
                c.stored ? *c.stored : std::string("No access token has been requested.");
        } else {
            ASSERT_TRUE(*mine[0]);
            expected_waiter_result = (*mine[0])->expose();
        }
        for (const auto& r : ordered.others.wait_all(20s)) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r ? (*r)->expose() : r->error().message(), expected_waiter_result);
        }
        EXPECT_EQ(control->calls, 1);
        EXPECT_TRUE(idle(d));
    }
}

// A drop at each point where a caller can be suspended leaves the dispatcher idle and usable.
TEST(Dispatcher, DropAtEachSuspensionPoint) {
    const std::string old = make_jwt(-3600, "old");
    auto usable = [](const TokenDispatcher& d, const std::shared_ptr<Control>& control) {
        control->open = true;
        control->fail = false;
        EXPECT_TRUE(Control::eventually([&] { return idle(d); })) << d.debug();
        TokenResult r = call(d);
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_TRUE(idle(d));
    };
    {
        SCOPED_TRACE("refresher inside the token request: waiters get the old token");
        auto control = std::make_shared<Control>();
        TokenDispatcher d = make_dispatcher(control, old);
        Ordered ordered(d, control, 20);
        EXPECT_NE(d.debug().find("refreshing: Mutex { data: true }"), std::string::npos);
        EXPECT_NE(d.debug().find("RwLock { data: <locked> }"), std::string::npos);
        ordered.refresher.drop();
        EXPECT_FALSE(ordered.first.wait_all(20s)[0].has_value());
        for (const auto& r : ordered.others.wait_all(20s)) {
            ASSERT_TRUE(r && *r);
            EXPECT_EQ((*r)->expose(), old);
        }
        EXPECT_EQ(control->calls, 1);
        usable(d, control);
        EXPECT_EQ(control->calls, 2);
    }
    {
        SCOPED_TRACE("a registered waiter");
        auto control = std::make_shared<Control>();
        TokenDispatcher d = make_dispatcher(control, old);
        Ordered ordered(d, control, 5);
        ordered.handles[2].drop();
        ASSERT_TRUE(Control::eventually([&] { return Peer::refresh_waiters(d) == 4; }));
        control->open = true;
        EXPECT_TRUE(ordered.first.wait_all(20s)[0].value());
        int dropped = 0;
        for (const auto& r : ordered.others.wait_all(20s)) dropped += r ? 0 : 1;
        EXPECT_EQ(dropped, 1);
        usable(d, control);
        EXPECT_EQ(control->calls, 1);
    }
    {
        SCOPED_TRACE("waiting for the flag mutex");
        auto control = std::make_shared<Control>();
        TokenDispatcher d = make_dispatcher(control, old);
        auto held = Peer::hold_flag_mutex(d);
        Callers callers;
        rt::TaskHandle h = callers.start(d);
        ASSERT_TRUE(Control::eventually([&] { return Peer::flag_mutex_waiters(d) == 1; }));
        h.drop();
        EXPECT_FALSE(callers.wait_all(20s)[0].has_value());
        EXPECT_EQ(Peer::flag_mutex_waiters(d), 0u);
        held.unlock();
        usable(d, control);
    }
    {
        SCOPED_TRACE("refresher waiting for the write lock");
        auto control = std::make_shared<Control>();
        TokenDispatcher d = make_dispatcher(control, old);
        auto reader = Peer::hold_read_lock(d);
        ASSERT_TRUE(reader.owns_lock());
        Callers callers;
        rt::TaskHandle h = callers.start(d);
        ASSERT_TRUE(Control::eventually([&] { return Peer::lock_waiters(d) == 1; }));
        h.drop();
        EXPECT_FALSE(callers.wait_all(20s)[0].has_value());
        reader.unlock();
        usable(d, control);
        EXPECT_EQ(control->calls, 1);
    }
    {
        SCOPED_TRACE("fast path waiting for the read lock behind a refresh");
        auto control = std::make_shared<Control>();
        control->open = false;
        TokenDispatcher d = make_dispatcher(control, old);
        Callers refresher, late;
        refresher.start(d);
        ASSERT_TRUE(Control::eventually([&] { return control->calls.load() == 1; }));
        rt::TaskHandle h = late.start(d);
        ASSERT_TRUE(Control::eventually([&] { return Peer::lock_waiters(d) == 1; }));
        h.drop();
        EXPECT_FALSE(late.wait_all(20s)[0].has_value());
        control->open = true;
        EXPECT_TRUE(refresher.wait_all(20s)[0].value());
        usable(d, control);
        EXPECT_EQ(control->calls, 1);
    }
    {
        SCOPED_TRACE("refresher ending the refresh: waiting for the flag mutex");
        auto control = std::make_shared<Control>();
        control->open = false;
        TokenDispatcher d = make_dispatcher(control, old);
        Callers refresher;
        rt::TaskHandle h = refresher.start(d);
        ASSERT_TRUE(Control::eventually([&] { return control->calls.load() == 1; }));
        auto held = Peer::hold_flag_mutex(d);
        ASSERT_TRUE(held.owns_lock());
        control->open = true;
        ASSERT_TRUE(Control::eventually([&] { return Peer::flag_mutex_waiters(d) == 1; }));
        h.drop();
        EXPECT_FALSE(refresher.wait_all(20s)[0].has_value());
        held.unlock();
        usable(d, control);
        EXPECT_EQ(control->calls, 1);  // the new token was stored before the drop
    }
}

// Drops callers at arbitrary moments: before, during and after the refresh's suspension points
// (read lock, flag mutex, notification, write lock, the refresh's own steps, ending the refresh).
TEST(Dispatcher, DropsAtRandomMomentsNeverWedgeIt) {
    auto control = std::make_shared<Control>();
    control->yields = 3;
    control->token_offset = -3600;  // every refreshed token is expired again: all paths refresh
    TokenDispatcher d = make_dispatcher(control, std::nullopt);
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        Callers callers;
        std::vector<rt::TaskHandle> handles;
        for (int i = 0; i < 6; ++i) handles.push_back(callers.start(d));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
        for (std::size_t i = 0; i < handles.size(); i += 2) handles[i].drop();
        for (const auto& r : callers.wait_all()) {
            if (r) {
                EXPECT_TRUE(*r || r->error().is<TokenError::NoAccessToken>());
            }
        }
        ASSERT_TRUE(Control::eventually([&] { return idle(d); })) << "round " << round;
    }
    control->token_offset = 3600;
    TokenResult last = call(d);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_TRUE(idle(d));
}

// A refresh that ends between a waiter's release of the flag mutex and the start of its wait
// must still wake it: many short rounds with an instant refresh, several threads.
TEST(Dispatcher, NoLostWakeUpWhenTheRefreshEndsBeforeTheWait) {
    auto control = std::make_shared<Control>();
    control->token_offset = -3600;
    TokenDispatcher d = make_dispatcher(control, std::nullopt);
    for (int round = 0; round < 300; ++round) {
        Callers callers;
        for (int i = 0; i < 8; ++i) callers.start(d);
        for (const auto& r : callers.wait_all(20s)) ASSERT_TRUE(r && *r);
    }
    EXPECT_TRUE(idle(d));
}

// A refresh that waits, with no thread busy, until `gate` is cancelled, in the process that made
// it; in a forked child it returns after a few suspensions, so that the child's callers overlap.
class ForkGatedRefresh final : public RefreshCallable {
  public:
    explicit ForkGatedRefresh(rt::CancellationToken gate) : gate_(std::move(gate)) {}
    boost::asio::awaitable<RefreshResult> operator()(AuthServer) const override {
        const int n = ++*calls_;
        const bool in_parent = ::getpid() == parent_;
        if (in_parent) {
            auto opened = gate_.cancelled();
            co_await std::move(opened);
        } else {
            auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer timer(ex);
            for (int i = 0; i < 5; ++i) {
                timer.expires_after(0ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        }
        co_return make_jwt(3600, (in_parent ? "parent-" : "child-") + std::to_string(n));
    }
    int calls() const { return calls_->load(); }

  private:
    rt::CancellationToken gate_;
    pid_t parent_ = ::getpid();
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
};

// The `sub` claim that make_jwt put in `token`'s payload.
std::string tag_of(const std::string& token) {
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    auto payload = base64url_decode_nopad(token.substr(first + 1, second - first - 1));
    if (!payload) return "";
    const std::size_t start = payload->find(R"("sub":")") + 7;
    return payload->substr(start, payload->find('"', start) - start);
}

// In the forked child: 0 when every check holds, else the number of the first that failed.
int refresh_again_in_child(const TokenDispatcher& d, const ForkGatedRefresh& refresh) {
    // Callers racing for the first use in the child share one refresh of the child's own.
    Callers callers;
    for (int i = 0; i < 50; ++i) callers.start(d);
    std::string token;
    for (const auto& r : callers.wait_all(30s)) {
        if (!r || !*r) return 1;
        if (token.empty()) token = (*r)->expose();
        if ((*r)->expose() != token) return 2;
    }
    if (refresh.calls() != 2 || tag_of(token) != "child-2") return 3;
    if (read(d).access_token->expose() != token) return 4;
    if (!idle(d)) return 5;
    TokenResult again = call(d);
    return again && again->expose() == token && refresh.calls() == 2 ? 0 : 6;
}

// fork() while a refresh holds the write lock and callers wait for it: in the child the refresh
// counts as failed and the next calls refresh again; the parent's refresh goes on unharmed.
TEST(Dispatcher, AForkedChildRefreshesAgainWhileTheParentsRefreshIsInFlight) {
    if (!test::kForkOfAThreadedProcessRuns) GTEST_SKIP() << "forks a process with threads";
    rt::CancellationToken gate;
    auto refresh = std::make_shared<ForkGatedRefresh>(gate);
    TokenDispatcher d = TokenDispatcher::create(
        OAuthSession{ExternallyManaged{refresh}, SecretAccessToken(make_jwt(-3600, "old")),
                     AuthServer{"cid", "https://issuer", std::nullopt}});
    Callers callers;
    callers.start(d);
    ASSERT_TRUE(Control::eventually([&] { return refresh->calls() == 1; }));
    for (int i = 0; i < 2; ++i) callers.start(d);
    ASSERT_TRUE(Control::eventually([&] { return Peer::lock_waiters(d) == 2; }));
    EXPECT_NE(d.debug().find("RwLock { data: <locked> }, refreshing: Mutex { data: true }"),
              std::string::npos);

    EXPECT_EQ(test::in_child([&] { return refresh_again_in_child(d, *refresh); }), 0);

    gate.cancel();
    for (const auto& r : callers.wait_all()) {
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(tag_of((*r)->expose()), "parent-1");
    }
    EXPECT_EQ(refresh->calls(), 1);
    EXPECT_TRUE(idle(d));
}

TokenResult call_with(const TokenDispatcher& d, ConfigurationSource source) {
    auto task = d.validate_or_refresh(secrets_file_write_back(std::move(source), "default"));
    return rt::block_on(std::move(task));
}

// An interactive-login grant whose own token is still valid refreshes without any request, and
// its tokens belong in the secrets file: the write-back runs for a File source.
TokenDispatcher login_dispatcher(const std::string& login_token) {
    return TokenDispatcher::create(
        OAuthSession{AuthTokens{SecretAccessToken(login_token), std::nullopt},
                     SecretAccessToken(make_jwt(-3600, "old")),
                     AuthServer{"cid", "https://issuer", std::nullopt}});
}

TEST(Dispatcher, WriteBackFailureReturnsWriteThenTheFastPathServesTheNewToken) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.unset(kSecretsReadOnlyVar);
    const std::string broken = "[credentials\nnot toml";
    auto secrets = dir.write("secrets.toml", broken);
    ConfigurationSource file{ConfigurationSource::File{dir.path() / "settings.toml", secrets}};

    const std::string login = make_jwt(600, "login");
    TokenDispatcher d = login_dispatcher(login);
    TokenResult first = call_with(d, file);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is<TokenError::Write>());
    EXPECT_EQ(first.error().message().rfind(
                  "Failed to write the new access token to the secrets file. Setting "
                  "`KIV_SECRETS_READ_ONLY=true` in the environment will skip persistence of newly "
                  "acquired tokens. Error details: ",
                  0),
              0u)
        << first.error().message();
    EXPECT_TRUE(idle(d));
    // The new token stayed in the session: the next call takes the fast path, writing nothing.
    TokenResult second = call_with(d, file);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->expose(), login);
    EXPECT_EQ(test::read_file(secrets), broken);
}

TEST(Dispatcher, WriteBackAfterRefreshOnlyForFileSources) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.unset(kSecretsReadOnlyVar);
    const std::string stored =
        "# mine\n[credentials.default.token_payload]\naccess_token = \"old\"\n";
    auto secrets = dir.write("secrets.toml", stored);
    ConfigurationSource file{ConfigurationSource::File{dir.path() / "settings.toml", secrets}};
    const std::string login = make_jwt(600, "login");

    // Builder source: nothing written.
    ASSERT_TRUE(call_with(login_dispatcher(login), builder_source()));
    EXPECT_EQ(test::read_file(secrets), stored);

    // Read-only switch: nothing written, and no error.
    env.set(kSecretsReadOnlyVar, "TRUE");
    ASSERT_TRUE(call_with(login_dispatcher(login), file));
    EXPECT_EQ(test::read_file(secrets), stored);

    env.unset(kSecretsReadOnlyVar);
    TokenResult written = call_with(login_dispatcher(login), file);
    ASSERT_TRUE(written) << written.error().message();
    std::string now = test::read_file(secrets);
    EXPECT_EQ(now.rfind("# mine\n", 0), 0u);
    EXPECT_NE(now.find("access_token = \"" + login + "\""), std::string::npos) << now;
}

// A write-back whose timing and outcome the test controls; it records the access token of
// every session it is handed.
struct WriteBackControl {
    std::atomic<int> calls{0};
    std::atomic<bool> open{true};              // false: each call waits until it is opened
    std::optional<SecretsWriteError> failure;  // set before the first call
    std::mutex mutex;
    std::vector<std::string> seen;  // guarded by `mutex`
};

boost::asio::awaitable<Status<SecretsWriteError>> controlled_write(
    std::shared_ptr<WriteBackControl> c, OAuthSession session) {
    {
        std::lock_guard lock(c->mutex);
        c->seen.push_back(session.access_token ? session.access_token->expose() : "<none>");
    }
    ++c->calls;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex);
    while (!c->open.load()) {
        timer.expires_after(1ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (c->failure) co_return err(*c->failure);
    co_return Unit{};
}

TokenWriteBack controlled_write_back(const std::shared_ptr<WriteBackControl>& c) {
    return TokenWriteBack(
        [c](OAuthSession session) { return controlled_write(c, std::move(session)); });
}

// The refreshing caller hands the refreshed session to its write-back once, holding no lock:
// meanwhile the session reads and the fast path serve the new token, while the callers that
// wait for the refresh's outcome are woken only when the write-back ends, or when the
// refreshing caller is dropped in the middle of it.
TEST(Dispatcher, WriteBackRunsOnceOutsideTheLocksBeforeTheWaitersWake) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "refresher dropped during the write-back" : "write-back completes");
        auto control = std::make_shared<Control>();
        const std::string old = make_jwt(-3600, "old");
        TokenDispatcher d = make_dispatcher(control, old);
        auto writes = std::make_shared<WriteBackControl>();
        writes->open = false;
        const TokenWriteBack write_back = controlled_write_back(writes);

        Ordered ordered(d, control, 20, write_back);
        Callers& refresher = ordered.first;
        Callers& waiters = ordered.others;
        control->open = true;
        ASSERT_TRUE(Control::eventually([&] { return writes->calls.load() == 1; }));

        const std::string fresh = read(d).access_token->expose();
        EXPECT_NE(fresh, old);
        {
            std::lock_guard lock(writes->mutex);
            EXPECT_EQ(writes->seen, std::vector<std::string>{fresh});
        }
        TokenResult during = call(d);
        ASSERT_TRUE(during) << during.error().message();
        EXPECT_EQ(during->expose(), fresh);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(refresher.finished() + waiters.finished(), 0u);
        EXPECT_NE(d.debug().find("refreshing: Mutex { data: true }"), std::string::npos);

        if (drop) {
            ordered.refresher.drop();
            EXPECT_FALSE(refresher.wait_all(20s)[0].has_value());
        } else {
            writes->open = true;
            auto mine = refresher.wait_all(20s);
            ASSERT_TRUE(mine[0] && *mine[0]);
            EXPECT_EQ((*mine[0])->expose(), fresh);
        }
        for (const auto& r : waiters.wait_all(20s)) {
            ASSERT_TRUE(r && *r);
            EXPECT_EQ((*r)->expose(), fresh);
        }
        EXPECT_TRUE(Control::eventually([&] { return idle(d); })) << d.debug();
        EXPECT_EQ(control->calls, 1);
        EXPECT_EQ(writes->calls, 1);
    }
}

// A failing write-back fails the refreshing call alone, with the write error's message; its
// waiters get the new token, which stays in the session for the fast path, written no more.
TEST(Dispatcher, FailingWriteBackFailsOnlyTheRefreshingCall) {
    auto control = std::make_shared<Control>();
    TokenDispatcher d = make_dispatcher(control, std::nullopt);
    auto writes = std::make_shared<WriteBackControl>();
    writes->failure =
        SecretsWriteError(SecretsWriteError::MissingTable{"credentials.x.token_payload"});
    const TokenWriteBack write_back = controlled_write_back(writes);

    Ordered ordered(d, control, 20, write_back);
    control->open = true;

    auto mine = ordered.first.wait_all(20s);
    ASSERT_TRUE(mine[0]);
    ASSERT_FALSE(*mine[0]);
    EXPECT_TRUE(mine[0]->error().is<TokenError::Write>());
    EXPECT_EQ(mine[0]->error().message(),
              "Failed to write the new access token to the secrets file. Setting "
              "`KIV_SECRETS_READ_ONLY=true` in the environment will skip persistence of newly "
              "acquired tokens. Error details: The table `credentials.x.token_payload` does not "
              "exist.");
    const std::string fresh = read(d).access_token->expose();
    for (const auto& r : ordered.others.wait_all(20s)) {
        ASSERT_TRUE(r && *r) << (r ? r->error().message() : "dropped");
        EXPECT_EQ((*r)->expose(), fresh);
    }
    auto again = d.validate_or_refresh(write_back);
    TokenResult next = rt::block_on(std::move(again));
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->expose(), fresh);
    EXPECT_EQ(control->calls, 1);
    EXPECT_EQ(writes->calls, 1);
    EXPECT_TRUE(idle(d));
}

TEST(ClientConfiguration, NoDispatcherFailsWithNoCredentials) {
    ClientConfiguration config;
    config.source = builder_source();
    auto task = get_bearer_access_token_body(config);
    TokenResult r = rt::block_on(std::move(task));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Requested an access token for a configuration without credentials.");
}

// The builder gives a configuration from the files the secrets-file write-back under its own
// credentials name, and one from the builder none at all.
TEST(ClientConfiguration, FromTheFilesARefreshIsWrittenUnderItsCredentialsName) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.unset(kSecretsReadOnlyVar);
    const std::string other = "[credentials.default.token_payload]\naccess_token = \"d\"\n";
    const std::string stored = other + "[credentials.work.token_payload]\naccess_token = \"w\"\n";
    auto secrets = dir.write("secrets.toml", stored);
    const std::string login = make_jwt(600, "login");
    for (const bool from_files : {false, true}) {
        SCOPED_TRACE(from_files ? "from the files" : "from the builder");
        ClientConfigurationBuilder builder;
        builder.credentials_name = "work";
        if (from_files) {
            builder.source = ConfigurationSource{
                ConfigurationSource::File{dir.path() / "settings.toml", secrets}};
        }
        set_builder_oauth_session(builder,
                                  OAuthSession{AuthTokens{SecretAccessToken(login), std::nullopt},
                                               SecretAccessToken(make_jwt(-3600, "old")),
                                               AuthServer{"cid", "https://issuer", std::nullopt}});
        auto config = build_client_configuration_with_defaults(builder);
        ASSERT_TRUE(config);
        EXPECT_EQ(static_cast<bool>(config->write_back), from_files);
        auto task = get_bearer_access_token_body(*config);
        TokenResult r = rt::block_on(std::move(task));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->expose(), login);
        const std::string now = test::read_file(secrets);
        if (!from_files) {
            EXPECT_EQ(now, stored);
        } else {
            EXPECT_EQ(now.rfind(other, 0), 0u) << now;
            EXPECT_NE(now.find("access_token = \"" + login + "\"", other.size()), std::string::npos)
                << now;
        }
    }
}

TEST(ClientConfiguration, CopiesShareOneTokenState) {
    auto control = std::make_shared<Control>();
    ClientConfiguration config;
    config.source = builder_source();
    config.oauth_session = make_dispatcher(control, std::nullopt);
    ClientConfiguration copy = client_configuration_clone(config);
    auto task = get_bearer_access_token_body(copy);
    TokenResult through_copy = rt::block_on(std::move(task));
    ASSERT_TRUE(through_copy);
    EXPECT_EQ(read(*config.oauth_session).access_token->expose(), through_copy->expose());
    auto again = get_bearer_access_token_body(config);
    EXPECT_EQ(rt::block_on(std::move(again))->expose(), through_copy->expose());
    EXPECT_EQ(control->calls, 1);
}

}  // namespace
}  // namespace kiv
