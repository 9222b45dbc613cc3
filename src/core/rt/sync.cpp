#include "rt/sync.hpp"

#include <utility>

namespace kiv::rt {

// ---- AsyncMutex ----

struct AsyncMutex::Guard::State : WaitState {
    bool locked = false;
    WaiterQueue waiters;

    // Under the mutex: hands the lock to the first waiter, or frees it.
    void release() {
        if (auto w = waiters.pop()) {
            w->complete({});
        } else {
            locked = false;
        }
    }
};

namespace {

struct EnqueueLock {
    AsyncMutex::Guard::State* s;
    bool operator()(const std::shared_ptr<Waiter>& w) const {
        if (!s->locked) {
            s->locked = true;
            return false;
        }
        s->waiters.push(w);
        return true;
    }
};

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<Guard::State>()) {}

AsyncMutex::Guard AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return Guard();
    state_->locked = true;
    return Guard(state_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    Guard fast = try_lock();
    if (fast.owns_lock()) co_return fast;
    auto state = state_;
    EnqueueLock enqueue{state.get()};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
    // Woken means owning: unlock() passed the mutex to this waiter.
    co_return Guard(std::move(state));
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

AsyncMutex::Guard::Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lock(s->mutex);
    s->release();
}

// ---- AsyncRwLock ----

namespace {
constexpr int kReader = 0;
constexpr int kWriter = 1;
}  // namespace

struct AsyncRwLock::State : WaitState {
    std::size_t readers = 0;
    bool writer = false;
    WaiterQueue waiters;

    // Under the mutex: admits waiters from the front while they fit, in order.
    void admit() {
        while (Waiter* front = waiters.front()) {
            if (front->tag == kWriter) {
                if (writer || readers > 0) return;
                writer = true;
                waiters.pop()->complete({});
                return;
            }
            if (writer) return;
            ++readers;
            waiters.pop()->complete({});
        }
    }
    void on_waiter_removed() override { admit(); }
};

namespace {

// Under the mutex: takes the lock at once when nobody is queued and it is free for `kind`.
bool try_take(AsyncRwLock::State& s, int kind) {
    if (!s.waiters.empty() || s.writer) return false;
    if (kind == kReader) {
        ++s.readers;
        return true;
    }
    if (s.readers > 0) return false;
    s.writer = true;
    return true;
}

bool try_take_locked(AsyncRwLock::State& s, int kind) {
    std::lock_guard lock(s.mutex);
    return try_take(s, kind);
}

struct EnqueueRw {
    AsyncRwLock::State* s;
    int kind;
    bool operator()(const std::shared_ptr<Waiter>& w) const {
        if (try_take(*s, kind)) return false;
        w->tag = kind;
        s->waiters.push(w);
        return true;
    }
};

}  // namespace

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    auto state = state_;
    if (try_take_locked(*state, kReader)) co_return ReadGuard(std::move(state));
    EnqueueRw enqueue{state.get(), kReader};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
    co_return ReadGuard(std::move(state));
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    auto state = state_;
    if (try_take_locked(*state, kWriter)) co_return WriteGuard(std::move(state));
    EnqueueRw enqueue{state.get(), kWriter};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
    co_return WriteGuard(std::move(state));
}

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
    if (try_take_locked(*state_, kReader)) return ReadGuard(state_);
    return ReadGuard();
}

std::size_t AsyncRwLock::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
    }
    return *this;
}

AsyncRwLock::ReadGuard::~ReadGuard() { unlock(); }

void AsyncRwLock::ReadGuard::unlock() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lock(s->mutex);
    --s->readers;
    s->admit();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
    }
    return *this;
}

AsyncRwLock::WriteGuard::~WriteGuard() { unlock(); }

void AsyncRwLock::WriteGuard::unlock() {
    if (!state_) return;
    auto s = std::move(state_);
    std::lock_guard lock(s->mutex);
    s->writer = false;
    s->admit();
}

// ---- Notify ----

struct Notify::State : WaitState {
    std::uint64_t generation = 0;
    WaiterQueue waiters;
};

namespace {

struct EnqueueNotified {
    Notify::State* s;
    std::uint64_t generation;
    bool operator()(const std::shared_ptr<Waiter>& w) const {
        if (s->generation != generation) return false;
        s->waiters.push(w);
        return true;
    }
};

}  // namespace

Notify::Notify() : state_(std::make_shared<State>()) {}

Notify::Registration Notify::register_waiter() const {
    std::lock_guard lock(state_->mutex);
    return Registration(state_, state_->generation);
}

void Notify::notify_waiters() const {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->waiters.complete_all({});
}

std::size_t Notify::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

bool Notify::Registration::notified() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation != generation_;
}

boost::asio::awaitable<void> Notify::Registration::wait() {
    auto state = state_;
    EnqueueNotified enqueue{state.get(), generation_};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
}

// ---- CancellationToken ----

struct CancellationToken::State : WaitState {
    bool cancelled = false;
    WaiterQueue waiters;
};

namespace {

struct EnqueueCancelled {
    CancellationToken::State* s;
    bool operator()(const std::shared_ptr<Waiter>& w) const {
        if (s->cancelled) return false;
        s->waiters.push(w);
        return true;
    }
};

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->waiters.complete_all({});
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

std::size_t CancellationToken::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
    auto state = state_;
    EnqueueCancelled enqueue{state.get()};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
}

}  // namespace kiv::rt
