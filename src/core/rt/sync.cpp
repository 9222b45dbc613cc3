#include "rt/sync.hpp"

#include <atomic>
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

// One atomic word holds the lock's state, so that readers meet only there while no writer is
// around: the reader count, a bit for a writer holding the lock and a bit for a non-empty queue.
// The two bits change only under the mutex; readers add and remove themselves without it while
// both bits are clear. A queued writer sets the queue bit, which sends later readers to the
// queue behind it (FIFO fairness); the last reader to leave while the bit is set takes the mutex
// and admits the front of the queue.
struct AsyncRwLock::State : WaitState {
    static constexpr std::uint64_t kHeld = std::uint64_t{1} << 62;
    static constexpr std::uint64_t kQueued = std::uint64_t{1} << 63;
    static constexpr std::uint64_t kReaders = kHeld - 1;

    alignas(64) std::atomic<std::uint64_t> word{0};
    WaiterQueue waiters;  // under the mutex; kQueued mirrors !waiters.empty()

    // Shared access when neither bit is set; no mutex needed.
    bool try_read() {
        std::uint64_t s = word.load(std::memory_order_relaxed);
        while ((s & (kHeld | kQueued)) == 0) {
            if (word.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    // Under the mutex: exclusive access when nobody reads, writes or waits.
    bool try_write() {
        std::uint64_t expected = 0;
        return word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                            std::memory_order_relaxed);
    }
    void release_read() {
        const std::uint64_t before = word.fetch_sub(1, std::memory_order_release);
        if ((before & kQueued) && (before & kReaders) == 1) {
            std::lock_guard lock(mutex);
            admit();
        }
    }
    void release_write() {
        std::lock_guard lock(mutex);
        word.fetch_and(~kHeld, std::memory_order_release);
        admit();
    }

    // Under the mutex: admits waiters from the front while they fit, in order. While the queue
    // is not empty no reader enters on its own, so the count can only fall between the check and
    // the grant.
    void admit() {
        while (Waiter* front = waiters.front()) {
            const std::uint64_t s = word.load(std::memory_order_acquire);
            if (front->tag == kWriter) {
                if ((s & kHeld) || (s & kReaders) != 0) break;
                word.fetch_or(kHeld, std::memory_order_acquire);
                waiters.pop()->complete({});
                break;
            }
            if (s & kHeld) break;
            word.fetch_add(1, std::memory_order_acquire);
            waiters.pop()->complete({});
        }
        if (waiters.empty()) word.fetch_and(~kQueued, std::memory_order_release);
    }
    void on_waiter_removed() override { admit(); }
};

namespace {

struct EnqueueRw {
    AsyncRwLock::State* s;
    int kind;
    bool operator()(const std::shared_ptr<Waiter>& w) const {
        if (kind == kReader ? s->try_read() : s->try_write()) return false;
        w->tag = kind;
        s->waiters.push(w);
        s->word.fetch_or(AsyncRwLock::State::kQueued, std::memory_order_acq_rel);
        // The holders may have left between the attempt and the queue bit: nobody else would
        // admit this waiter then. Its wake-up is only posted, so the suspension still holds.
        s->admit();
        return true;
    }
};

}  // namespace

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    if (state_->try_read()) co_return ReadGuard(state_.get());
    auto state = state_;
    EnqueueRw enqueue{state.get(), kReader};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
    co_return ReadGuard(state.get());
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    auto state = state_;
    EnqueueRw enqueue{state.get(), kWriter};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
    co_return WriteGuard(std::move(state));
}

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
    if (state_->try_read()) return ReadGuard(state_.get());
    return ReadGuard();
}

std::size_t AsyncRwLock::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        state_ = std::exchange(o.state_, nullptr);
    }
    return *this;
}

AsyncRwLock::ReadGuard::~ReadGuard() { unlock(); }

void AsyncRwLock::ReadGuard::unlock() {
    if (!state_) return;
    std::exchange(state_, nullptr)->release_read();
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
    s->release_write();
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
