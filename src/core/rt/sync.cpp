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

// Two lines apart: the adjacent-line prefetcher moves cache lines in pairs.
constexpr std::size_t kLinePair = 128;
// Reader counters per lock; threads beyond this many share a counter (correct, slower).
constexpr std::size_t kShards = 32;

// This thread's counter in every lock; spread round-robin so that threads seldom share one.
std::size_t this_thread_shard() {
    static std::atomic<std::size_t> next{0};
    // Constant-initialised, so that a use costs no check of a dynamic initialisation.
    thread_local std::size_t shard = kShards;
    if (shard == kShards) [[unlikely]] {
        shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    }
    return shard;
}
}  // namespace

// A count of readers inside, alone on its cache lines: a reader writes only its own thread's.
struct alignas(kLinePair) AsyncRwLock::ReaderCount {
    std::atomic<std::uint64_t> n{0};
};

// Readers count themselves in per-thread counters, so that readers on different threads write
// no common cache line. The gate is read by every reader and written only under the mutex: it
// is set while a writer holds the lock or anyone waits in the queue. A reader adds itself to its
// counter and then checks the gate; a writer sets the gate and then sums the counters. Both
// steps are sequentially consistent, so either the writer sees the reader's count or the reader
// sees the gate and backs off into the queue behind the writer (writer preference, FIFO). A
// reader leaving while the gate is set takes the mutex and lets the queue's front in when the
// sum has reached zero.
struct AsyncRwLock::State : WaitState {
    alignas(kLinePair) std::atomic<std::uint32_t> gate{0};
    // Under the mutex, on the same lines: the readers' fast path only reads the gate.
    bool writer_holds = false;
    WaiterQueue waiters;  // gate == (writer_holds || !waiters.empty()), changed together

    // Readers let in from the queue (or through the mutex) count here.
    ReaderCount admitted;
    ReaderCount shards[kShards];

    // Shared access while the gate is clear; no mutex needed.
    bool try_read(ReaderCount& count) {
        if (gate.load(std::memory_order_acquire) != 0) return false;
        count.n.fetch_add(1, std::memory_order_seq_cst);
        if (gate.load(std::memory_order_seq_cst) == 0) return true;
        release_read(count);  // a writer came between the check and the add
        return false;
    }
    void release_read(ReaderCount& count) {
        count.n.fetch_sub(1, std::memory_order_seq_cst);
        if (gate.load(std::memory_order_seq_cst) != 0) {
            std::lock_guard lock(mutex);
            admit();
        }
    }
    void release_write() {
        std::lock_guard lock(mutex);
        writer_holds = false;
        admit();
    }

    // Under the mutex, after the gate was set: readers inside, counted anywhere.
    std::uint64_t readers() const {
        std::uint64_t sum = admitted.n.load(std::memory_order_seq_cst);
        for (const ReaderCount& c : shards) sum += c.n.load(std::memory_order_seq_cst);
        return sum;
    }

    // Under the mutex: admits waiters from the front while they fit, in order, then sets the gate
    // to match. While the gate is set no reader stays inside on its own, so the sum can only fall
    // between the check and the grant.
    void admit() {
        while (Waiter* front = waiters.front()) {
            if (front->tag == kWriter) {
                if (writer_holds || readers() != 0) break;
                writer_holds = true;
                waiters.pop()->complete({});
                break;
            }
            if (writer_holds) break;
            admitted.n.fetch_add(1, std::memory_order_seq_cst);
            waiters.pop()->complete({});
        }
        const std::uint32_t closed = writer_holds || !waiters.empty() ? 1 : 0;
        if (gate.load(std::memory_order_relaxed) != closed) {
            gate.store(closed, std::memory_order_seq_cst);
        }
    }
    void on_waiter_removed() override { admit(); }
};

namespace {

struct EnqueueRw {
    AsyncRwLock::State* s;
    int kind;
    bool operator()(const std::shared_ptr<Waiter>& w) const {
        if (s->gate.load(std::memory_order_relaxed) == 0) {
            if (kind == kReader) {
                // The gate changes only under this mutex: the reader may enter.
                s->admitted.n.fetch_add(1, std::memory_order_seq_cst);
                return false;
            }
            s->gate.store(1, std::memory_order_seq_cst);
            if (s->readers() == 0) {
                s->writer_holds = true;
                return false;
            }
        }
        w->tag = kind;
        s->waiters.push(w);
        // Readers may have left since the gate was set; their wake-up only posts, so the
        // suspension still holds if this waiter is admitted at once.
        s->admit();
        return true;
    }
};

}  // namespace

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    ReaderCount& mine = state_->shards[this_thread_shard()];
    if (state_->try_read(mine)) co_return ReadGuard(state_.get(), &mine);
    auto state = state_;
    EnqueueRw enqueue{state.get(), kReader};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
    co_return ReadGuard(state.get(), &state->admitted);
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    auto state = state_;
    EnqueueRw enqueue{state.get(), kWriter};
    auto waiting = wait_on(state, enqueue);
    co_await std::move(waiting);
    co_return WriteGuard(std::move(state));
}

AsyncRwLock::ReadGuard AsyncRwLock::try_read() {
    ReaderCount& mine = state_->shards[this_thread_shard()];
    if (state_->try_read(mine)) return ReadGuard(state_.get(), &mine);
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
        count_ = std::exchange(o.count_, nullptr);
    }
    return *this;
}

AsyncRwLock::ReadGuard::~ReadGuard() { unlock(); }

void AsyncRwLock::ReadGuard::unlock() {
    if (!state_) return;
    std::exchange(state_, nullptr)->release_read(*std::exchange(count_, nullptr));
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
