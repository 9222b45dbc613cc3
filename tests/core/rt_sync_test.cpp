#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rt/channel.hpp"
#include "rt/fork.hpp"
#include "rt/sync.hpp"
#include "rt/task.hpp"
#include "support/test_util.hpp"

namespace kiv::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
struct Started {
    TaskHandle handle;
    std::shared_future<TaskResult<TaskValue<T>>> done;

    bool finished_within(std::chrono::milliseconds d) const {
        return done.wait_for(d) == std::future_status::ready;
    }
};

template <class T>
Started<T> start(asio::awaitable<T> work) {
    auto p = std::make_shared<std::promise<TaskResult<TaskValue<T>>>>();
    std::shared_future<TaskResult<TaskValue<T>>> f = p->get_future().share();
    auto h =
        spawn(std::move(work), [p](TaskResult<TaskValue<T>> r) { p->set_value(std::move(r)); });
    return {h, f};
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Records the order of acquisitions and checks the lock's exclusion on the way.
struct Journal {
    std::mutex m;
    std::vector<std::string> order;
    int readers = 0;
    int writers = 0;
    bool violated = false;

    void enter(const std::string& name, bool writer) {
        std::lock_guard lock(m);
        order.push_back(name);
        if (writer) {
            if (readers > 0 || writers > 0) violated = true;
            ++writers;
        } else {
            if (writers > 0) violated = true;
            ++readers;
        }
    }
    void leave(bool writer) {
        std::lock_guard lock(m);
        (writer ? writers : readers)--;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return order;
    }
};

// Marks one holder in the journal for as long as it lives (also when a drop unwinds the task);
// made after the lock's guard, so it ends before the guard releases the lock.
struct Holding {
    Holding(std::shared_ptr<Journal> j, const std::string& name, bool writer)
        : journal(std::move(j)), is_writer(writer) {
        journal->enter(name, writer);
    }
    ~Holding() { journal->leave(is_writer); }
    std::shared_ptr<Journal> journal;
    bool is_writer;
};

// Takes the lock, holds it until `release` is set (or for `hold`), then lets go.
asio::awaitable<void> use_lock(AsyncRwLock lock, bool writer, std::string name,
                               std::shared_ptr<Journal> journal,
                               std::shared_ptr<std::atomic<bool>> release) {
    if (writer) {
        auto guard = co_await lock.write();
        Holding holding(journal, name, true);
        while (release && !*release) co_await sleep_for(1ms);
        co_await sleep_for(2ms);
    } else {
        auto guard = co_await lock.read();
        Holding holding(journal, name, false);
        while (release && !*release) co_await sleep_for(1ms);
        co_await sleep_for(2ms);
    }
}

TEST(RtRwLock, FifoWithWritersHoldingBackLaterReaders) {
    AsyncRwLock lock;
    auto journal = std::make_shared<Journal>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    std::vector<Started<void>> tasks;
    tasks.push_back(start(use_lock(lock, false, "R0", journal, release)));
    ASSERT_TRUE(eventually([&] { return journal->snapshot().size() == 1; }));
    // Queued in this order while R0 reads. R1 could share with R0 but must queue behind W1.
    std::vector<std::pair<std::string, bool>> arrivals = {
        {"W1", true}, {"R1", false}, {"W2", true}, {"R2", false}, {"R3", false}, {"W3", true}};
    std::size_t queued = 0;
    for (const auto& [name, writer] : arrivals) {
        tasks.push_back(start(use_lock(lock, writer, name, journal, nullptr)));
        ++queued;
        ASSERT_TRUE(eventually([&] { return lock.waiting() == queued; })) << name;
    }
    EXPECT_EQ(journal->snapshot().size(), 1u);
    *release = true;
    for (auto& t : tasks) {
        ASSERT_TRUE(t.finished_within(10s));
        EXPECT_TRUE(t.done.get().has_value());
    }
    auto order = journal->snapshot();
    ASSERT_EQ(order.size(), 7u);
    // R2 and R3 are admitted together, in either order of running.
    std::sort(order.begin() + 4, order.begin() + 6);
    std::vector<std::string> expected = {"R0", "W1", "R1", "W2", "R2", "R3", "W3"};
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(journal->violated);
}

TEST(RtRwLock, DroppedWriterLeavesTheQueueAndAdmitsTheReadersBehindIt) {
    AsyncRwLock lock;
    auto journal = std::make_shared<Journal>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto r0 = start(use_lock(lock, false, "R0", journal, release));
    ASSERT_TRUE(eventually([&] { return journal->snapshot().size() == 1; }));
    auto w1 = start(use_lock(lock, true, "W1", journal, nullptr));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    auto r1 = start(use_lock(lock, false, "R1", journal, nullptr));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));

    w1.handle.drop();
    ASSERT_TRUE(w1.finished_within(10s));
    EXPECT_TRUE(w1.done.get().cancelled());
    // R1 now shares the lock with R0, which still holds it.
    ASSERT_TRUE(r1.finished_within(10s));
    EXPECT_EQ(lock.waiting(), 0u);
    *release = true;
    ASSERT_TRUE(r0.finished_within(10s));
    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"R0", "R1"}));

    // The lock still works for writers afterwards.
    auto w2 = start(use_lock(lock, true, "W2", journal, nullptr));
    ASSERT_TRUE(w2.finished_within(10s));
    EXPECT_FALSE(journal->violated);
}

// Many tasks on many threads: readers and writers mixed, with drops; no deadlock, no overlap.
asio::awaitable<void> hammer_rw(AsyncRwLock lock, std::shared_ptr<Journal> journal, int seed,
                                std::shared_ptr<long> shared_value) {
    for (int i = 0; i < 40; ++i) {
        bool writer = (seed + i) % 4 == 0;
        if (writer) {
            auto g = co_await lock.write();
            Holding holding(journal, "w", true);
            ++*shared_value;  // unsynchronised except by the lock: TSan checks it
            if (i % 9 == 0) co_await sleep_for(1ms);
        } else {
            auto g = co_await lock.read();
            Holding holding(journal, "r", false);
            long seen = *shared_value;
            (void)seen;
            if (i % 7 == 0) co_await sleep_for(1ms);
        }
    }
}

TEST(RtRwLock, StressWithDropsHasNoDeadlockAndNoOverlap) {
    AsyncRwLock lock;
    auto journal = std::make_shared<Journal>();
    auto value = std::make_shared<long>(0);
    std::vector<Started<void>> tasks;
    for (int t = 0; t < 32; ++t) tasks.push_back(start(hammer_rw(lock, journal, t, value)));
    for (int t = 0; t < 32; t += 5) tasks[t].handle.drop();
    int completed = 0;
    for (auto& t : tasks) {
        ASSERT_TRUE(t.finished_within(30s));
        if (t.done.get().has_value()) ++completed;
    }
    EXPECT_GE(completed, 32 - 7);
    EXPECT_FALSE(journal->violated);
    EXPECT_EQ(lock.waiting(), 0u);
    // Nothing is left holding the lock.
    auto w = start(use_lock(lock, true, "last", journal, nullptr));
    EXPECT_TRUE(w.finished_within(10s));
}

// Readers mostly on the lock-free path (try_read, then read) racing writers and drops on every
// worker thread. The protected pair is plain memory and the overlap counters are relaxed, so only
// the lock orders the accesses: ThreadSanitizer reports any reader that overlaps a writer.
struct Pair {
    long a = 0;
    long b = 0;
};

struct Overlap {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> violated{false};
    std::atomic<long> reads{0};
};

// Counts one holder while it lives (also when a drop unwinds the task); made after the guard.
struct Counted {
    explicit Counted(std::atomic<int>& c) : count(c) {
        count.fetch_add(1, std::memory_order_relaxed);
    }
    ~Counted() { count.fetch_sub(1, std::memory_order_relaxed); }
    std::atomic<int>& count;
};

asio::awaitable<void> race_fast_path(AsyncRwLock lock, std::shared_ptr<Pair> pair,
                                     std::shared_ptr<Overlap> o, int seed) {
    for (int i = 0; i < 400; ++i) {
        if ((seed * 31 + i) % 97 == 0) {
            auto g = co_await lock.write();
            Counted writing(o->writers);
            if (o->writers.load(std::memory_order_relaxed) != 1 ||
                o->readers.load(std::memory_order_relaxed) != 0) {
                o->violated = true;
            }
            ++pair->a;
            if (i % 2) co_await sleep_for(0ms);
            ++pair->b;
            continue;
        }
        auto g = lock.try_read();
        if (!g.owns_lock()) {
            auto reading = lock.read();
            g = co_await std::move(reading);
        }
        Counted reading(o->readers);
        if (o->writers.load(std::memory_order_relaxed) != 0) o->violated = true;
        if (pair->a != pair->b) o->violated = true;
        o->reads.fetch_add(1, std::memory_order_relaxed);
        if (i % 50 == 0) co_await sleep_for(0ms);
    }
}

TEST(RtRwLock, LockFreeReadersRacingWritersAndDrops) {
    AsyncRwLock lock;
    auto pair = std::make_shared<Pair>();
    auto overlap = std::make_shared<Overlap>();
    std::vector<Started<void>> tasks;
    for (int t = 0; t < 48; ++t) tasks.push_back(start(race_fast_path(lock, pair, overlap, t)));
    for (int t = 3; t < 48; t += 11) tasks[t].handle.drop();
    for (auto& t : tasks) ASSERT_TRUE(t.finished_within(60s));
    EXPECT_FALSE(overlap->violated);
    EXPECT_GT(overlap->reads.load(), 0);
    EXPECT_EQ(lock.waiting(), 0u);
    EXPECT_EQ(pair->a, pair->b);
    // Free again for both kinds: a writer gets in, and a reader takes the lock-free path.
    auto w = start(use_lock(lock, true, "last", std::make_shared<Journal>(), nullptr));
    ASSERT_TRUE(w.finished_within(10s));
    EXPECT_TRUE(lock.try_read().owns_lock());
}

// The lock-free reader path respects the queue: no reader enters on its own while a writer waits,
// and the last reader to leave hands the lock to that writer.
TEST(RtRwLock, TryReadRefusedWhileAWriterWaitsAndTheLastReaderAdmitsIt) {
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1.owns_lock() && r2.owns_lock());
    auto journal = std::make_shared<Journal>();
    auto w = start(use_lock(lock, true, "W", journal, nullptr));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    EXPECT_FALSE(lock.try_read().owns_lock());
    r1.unlock();
    EXPECT_FALSE(w.finished_within(50ms));
    AsyncRwLock::ReadGuard moved = std::move(r2);
    EXPECT_FALSE(r2.owns_lock());
    moved.unlock();
    ASSERT_TRUE(w.finished_within(10s));
    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"W"}));
    EXPECT_TRUE(lock.try_read().owns_lock());
}

// Readers on different threads share the lock at once; a writer that arrives while they read
// holds back a reader arriving after it, even on a thread of its own.
TEST(RtRwLock, ReadersOnManyThreadsShareAndAWaitingWriterHoldsBackLaterOnes) {
    AsyncRwLock lock;
    constexpr int kThreads = 8;
    std::vector<AsyncRwLock::ReadGuard> guards(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&lock, &guards, t] { guards[t] = lock.try_read(); });
    }
    for (auto& th : threads) th.join();
    for (const auto& g : guards) ASSERT_TRUE(g.owns_lock());

    auto journal = std::make_shared<Journal>();
    auto w = start(use_lock(lock, true, "W", journal, nullptr));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    bool late_reader_refused = false;
    std::thread([&] { late_reader_refused = !lock.try_read().owns_lock(); }).join();
    EXPECT_TRUE(late_reader_refused);
    // Released on other threads than they were taken on: the writer waits for the last one.
    threads.clear();
    for (int t = 0; t < kThreads - 1; ++t) {
        threads.emplace_back([&guards, t] { guards[kThreads - 1 - t].unlock(); });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(w.finished_within(50ms));
    guards[0].unlock();
    ASSERT_TRUE(w.finished_within(10s));
    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"W"}));
    EXPECT_TRUE(lock.try_read().owns_lock());
}

// Reader threads, more than the lock has per-thread counters, on the lock-free path and through
// the queue, with writers now and then: a writer never overlaps a reader, readers do overlap
// each other, and the protected pair is plain memory for ThreadSanitizer to watch.
struct ThreadOverlap {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> most_readers{0};
    std::atomic<bool> violated{false};
    std::atomic<long> reads{0};
    std::atomic<long> queued_reads{0};
    std::atomic<long> writes{0};
    std::atomic<bool> stop{false};
};

void check_reading(ThreadOverlap& o, const Pair& pair) {
    Counted reading(o.readers);
    const int now = o.readers.load(std::memory_order_relaxed);
    int most = o.most_readers.load(std::memory_order_relaxed);
    while (now > most && !o.most_readers.compare_exchange_weak(most, now)) {
    }
    if (o.writers.load(std::memory_order_relaxed) != 0) o.violated = true;
    if (pair.a != pair.b) o.violated = true;
    for (int spin = 0; spin < 50; ++spin) {
        if (o.writers.load(std::memory_order_relaxed) != 0) o.violated = true;
    }
    o.reads.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> read_through_queue(AsyncRwLock lock, std::shared_ptr<Pair> pair,
                                         std::shared_ptr<ThreadOverlap> o) {
    auto reading = lock.read();
    auto g = co_await std::move(reading);
    check_reading(*o, *pair);
    o->queued_reads.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> write_once(AsyncRwLock lock, std::shared_ptr<Pair> pair,
                                 std::shared_ptr<ThreadOverlap> o) {
    auto writing = lock.write();
    auto g = co_await std::move(writing);
    Counted writing_now(o->writers);
    if (o->writers.load(std::memory_order_relaxed) != 1 ||
        o->readers.load(std::memory_order_relaxed) != 0) {
        o->violated = true;
    }
    ++pair->a;
    co_await sleep_for(0ms);
    if (o->readers.load(std::memory_order_relaxed) != 0) o->violated = true;
    ++pair->b;
    o->writes.fetch_add(1, std::memory_order_relaxed);
}

TEST(RtRwLock, ReaderThreadsWithOccasionalWritersNeverOverlapAWriter) {
    AsyncRwLock lock;
    auto pair = std::make_shared<Pair>();
    auto o = std::make_shared<ThreadOverlap>();
    constexpr int kReaders = 40;  // beyond the per-thread counters: some threads share one
    constexpr int kWriters = 2;
    constexpr int kWritesEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&lock, pair, o] {
            // A task of its own on this thread when the lock-free path is refused.
            asio::io_context io(1);
            while (!o->stop.load(std::memory_order_relaxed)) {
                if (auto g = lock.try_read(); g.owns_lock()) {
                    check_reading(*o, *pair);
                    continue;
                }
                asio::co_spawn(io, read_through_queue(lock, pair, o), asio::detached);
                io.run();
                io.restart();
            }
        });
    }
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&lock, pair, o] {
            asio::io_context io(1);
            for (int i = 0; i < kWritesEach; ++i) {
                asio::co_spawn(io, write_once(lock, pair, o), asio::detached);
                io.run();
                io.restart();
                std::this_thread::sleep_for(200us);
            }
        });
    }
    for (auto it = threads.begin() + kReaders; it != threads.end(); ++it) it->join();
    o->stop = true;
    for (int t = 0; t < kReaders; ++t) threads[t].join();

    EXPECT_FALSE(o->violated);
    EXPECT_EQ(o->writes.load(), kWriters * kWritesEach);
    EXPECT_EQ(pair->a, kWriters * kWritesEach);
    EXPECT_EQ(pair->b, pair->a);
    EXPECT_GT(o->reads.load(), 0);
    EXPECT_GT(o->queued_reads.load(), 0);  // writers sent some readers to the queue
    EXPECT_GE(o->most_readers.load(), 2);
    EXPECT_EQ(lock.waiting(), 0u);
    auto w = start(use_lock(lock, true, "last", std::make_shared<Journal>(), nullptr));
    ASSERT_TRUE(w.finished_within(10s));
    EXPECT_TRUE(lock.try_read().owns_lock());
}

asio::awaitable<void> count_under_mutex(AsyncMutex m, std::shared_ptr<long> counter, int n) {
    for (int i = 0; i < n; ++i) {
        auto g = co_await m.lock();
        long v = *counter;
        if (i % 10 == 0) co_await sleep_for(0ms);
        *counter = v + 1;
    }
}

TEST(RtMutex, ExcludesAcrossManyTasksAndThreads) {
    AsyncMutex m;
    auto counter = std::make_shared<long>(0);
    std::vector<Started<void>> tasks;
    for (int t = 0; t < 24; ++t) tasks.push_back(start(count_under_mutex(m, counter, 100)));
    for (auto& t : tasks) ASSERT_TRUE(t.finished_within(30s));
    auto g = m.try_lock();
    ASSERT_TRUE(g.owns_lock());
    EXPECT_EQ(*counter, 24 * 100);
}

asio::awaitable<void> lock_and_note(AsyncMutex m, std::string name,
                                    std::shared_ptr<Journal> journal) {
    auto g = co_await m.lock();
    Holding holding(journal, name, true);
}

TEST(RtMutex, FifoHandOffAndDroppedWaiter) {
    AsyncMutex m;
    auto journal = std::make_shared<Journal>();
    auto held = m.try_lock();
    ASSERT_TRUE(held.owns_lock());
    EXPECT_FALSE(m.try_lock().owns_lock());
    std::vector<Started<void>> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(start(lock_and_note(m, "T" + std::to_string(i), journal)));
        ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    tasks[2].handle.drop();
    ASSERT_TRUE(tasks[2].finished_within(10s));
    EXPECT_TRUE(tasks[2].done.get().cancelled());
    EXPECT_EQ(m.waiting(), 4u);
    held.unlock();
    for (auto& t : tasks) ASSERT_TRUE(t.finished_within(10s));
    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"T0", "T1", "T3", "T4"}));
    EXPECT_TRUE(m.try_lock().owns_lock());
}

asio::awaitable<void> wait_registration(Notify::Registration reg) { co_await reg.wait(); }

TEST(RtNotify, WakesExactlyTheRegisteredTasks) {
    Notify notify;
    // Registered before the signal, waiting after it: not lost.
    auto early = notify.register_waiter();
    notify.notify_waiters();
    EXPECT_TRUE(early.notified());
    auto early_task = start(wait_registration(std::move(early)));
    EXPECT_TRUE(early_task.finished_within(10s));

    // Registered after the signal: no stored wake-up.
    auto late = notify.register_waiter();
    EXPECT_FALSE(late.notified());
    auto late_task = start(wait_registration(std::move(late)));
    ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
    EXPECT_FALSE(late_task.finished_within(50ms));

    // Several waiting tasks all wake on one signal, the late one with them.
    std::vector<Started<void>> tasks;
    for (int i = 0; i < 10; ++i)
        tasks.push_back(start(wait_registration(notify.register_waiter())));
    ASSERT_TRUE(eventually([&] { return notify.waiting() == 11; }));
    notify.notify_waiters();
    EXPECT_TRUE(late_task.finished_within(10s));
    for (auto& t : tasks) EXPECT_TRUE(t.finished_within(10s));
    EXPECT_EQ(notify.waiting(), 0u);

    // A dropped waiter leaves; the next signal finds nobody.
    auto dropped = start(wait_registration(notify.register_waiter()));
    ASSERT_TRUE(eventually([&] { return notify.waiting() == 1; }));
    dropped.handle.drop();
    ASSERT_TRUE(dropped.finished_within(10s));
    EXPECT_TRUE(dropped.done.get().cancelled());
    EXPECT_EQ(notify.waiting(), 0u);
}

// The dispatcher's refresh protocol: a flag under a mutex, registration while holding it.
struct RefreshProtocol {
    AsyncMutex flag_mutex;
    bool refreshing = false;  // guarded by flag_mutex
    Notify refreshed;
    std::atomic<int> refreshes{0};
    std::atomic<int> waits{0};
};

asio::awaitable<void> get_token(std::shared_ptr<RefreshProtocol> p, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto g = co_await p->flag_mutex.lock();
        if (p->refreshing) {
            auto reg = p->refreshed.register_waiter();
            g.unlock();
            ++p->waits;
            co_await reg.wait();
        } else {
            p->refreshing = true;
            g.unlock();
            ++p->refreshes;
            co_await sleep_for(std::chrono::milliseconds(i % 2));
            auto g2 = co_await p->flag_mutex.lock();
            p->refreshing = false;
            p->refreshed.notify_waiters();
        }
    }
}

TEST(RtNotify, RefreshProtocolLosesNoWakeUp) {
    auto p = std::make_shared<RefreshProtocol>();
    std::vector<Started<void>> tasks;
    for (int t = 0; t < 32; ++t) tasks.push_back(start(get_token(p, 50)));
    for (auto& t : tasks) ASSERT_TRUE(t.finished_within(60s)) << "a waiter was never woken";
    EXPECT_EQ(p->refreshes + p->waits, 32 * 50);
    EXPECT_GT(p->waits.load(), 0);
}

asio::awaitable<void> wait_cancelled(CancellationToken token) { co_await token.cancelled(); }

TEST(RtCancellationToken, SharedByHandlesAndWakesAllWaiters) {
    CancellationToken token;
    CancellationToken other = token;
    std::vector<Started<void>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(start(wait_cancelled(i % 2 ? token : other)));
    auto dropped = start(wait_cancelled(token));
    ASSERT_TRUE(eventually([&] { return token.waiting() == 9; }));
    dropped.handle.drop();
    ASSERT_TRUE(dropped.finished_within(10s));
    EXPECT_TRUE(dropped.done.get().cancelled());
    EXPECT_FALSE(token.is_cancelled());

    other.cancel();
    EXPECT_TRUE(token.is_cancelled());
    for (auto& t : tasks) {
        ASSERT_TRUE(t.finished_within(10s));
        EXPECT_TRUE(t.done.get().has_value());
    }
    // Already cancelled: completes at once; cancelling again changes nothing.
    token.cancel();
    auto after = start(wait_cancelled(token));
    EXPECT_TRUE(after.finished_within(10s));
    EXPECT_TRUE(CancellationToken().is_cancelled() == false);
}

asio::awaitable<void> produce(Sender<std::pair<int, int>> tx, int id, int count) {
    for (int i = 0; i < count; ++i) {
        auto message = std::make_pair(id, i);
        bool ok = co_await tx.send(message);
        if (!ok) co_return;
    }
}

asio::awaitable<std::vector<std::pair<int, int>>> consume(Receiver<std::pair<int, int>> rx) {
    std::vector<std::pair<int, int>> got;
    for (;;) {
        auto m = co_await rx.receive();
        if (!m) break;
        got.push_back(*m);
    }
    co_return got;
}

TEST(RtChannel, ManyProducersKeepTheirOrderAndTheEndIsSeen) {
    auto [tx, rx] = make_channel<std::pair<int, int>>(4);
    std::vector<Started<void>> producers;
    for (int id = 0; id < 16; ++id) producers.push_back(start(produce(tx, id, 200)));
    {
        auto gone = std::move(tx);
    }  // only the producers' copies remain
    auto consumer = start(consume(std::move(rx)));
    for (auto& p : producers) ASSERT_TRUE(p.finished_within(30s));
    ASSERT_TRUE(consumer.finished_within(30s));
    auto got = consumer.done.get().value();
    ASSERT_EQ(got.size(), 16u * 200u);
    std::map<int, int> next;
    for (auto [id, i] : got) {
        EXPECT_EQ(i, next[id]) << "producer " << id << " out of order";
        next[id] = i + 1;
    }
}

asio::awaitable<std::vector<int>> consume_ints(Receiver<int> rx) {
    std::vector<int> got;
    for (;;) {
        auto m = co_await rx.receive();
        if (!m) break;
        got.push_back(*m);
    }
    co_return got;
}

asio::awaitable<bool> send_one(Sender<int> tx, int v) { co_return co_await tx.send(v); }

TEST(RtChannel, BufferedMessagesSurviveTheSendersAndClosingRefusesMore) {
    auto [tx, rx] = make_channel<int>(1);
    // The buffer holds one; the next senders wait in order; a dropped one leaves the queue.
    auto first = start(send_one(tx, 1));
    ASSERT_TRUE(first.finished_within(10s));
    auto second = start(send_one(tx, 2));
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
    auto third = start(send_one(tx, 3));
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 2; }));
    auto fourth = start(send_one(tx, 4));
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 3; }));
    third.handle.drop();
    ASSERT_TRUE(third.finished_within(10s));
    EXPECT_TRUE(third.done.get().cancelled());
    {
        auto gone = std::move(tx);
    }

    auto got = start(consume_ints(std::move(rx)));
    ASSERT_TRUE(got.finished_within(10s));
    EXPECT_EQ(got.done.get().value(), (std::vector<int>{1, 2, 4}));
    for (auto* t : {&first, &second, &fourth}) {
        ASSERT_TRUE(t->finished_within(10s));
        EXPECT_TRUE(t->done.get().value());
    }
}

TEST(RtChannel, ClosingRefusesWaitingAndLaterSends) {
    auto [tx, rx] = make_channel<int>(1);
    auto a = start(send_one(tx, 1));
    ASSERT_TRUE(a.finished_within(10s));
    auto b = start(send_one(tx, 2));
    ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
    rx.close();
    ASSERT_TRUE(b.finished_within(10s));
    EXPECT_FALSE(b.done.get().value());
    auto c = start(send_one(tx, 3));
    ASSERT_TRUE(c.finished_within(10s));
    EXPECT_FALSE(c.done.get().value());
    // What was buffered before closing is still delivered, then the end.
    auto got = start(consume_ints(std::move(rx)));
    ASSERT_TRUE(got.finished_within(10s));
    EXPECT_EQ(got.done.get().value(), (std::vector<int>{1}));
}

// The primitives of one PerFork, taken and waited for by the parent at the fork.
struct Primitives {
    AsyncRwLock lock;
    AsyncMutex mutex;
    Notify notify;
};

// In the forked child: 0 when every check holds, else the number of the first that failed.
int use_fresh_primitives_in_child(PerFork<Primitives>& shared, Primitives* parents,
                                  std::uint64_t generation) {
    if (fork_generation() != generation + 1) return 1;
    // Threads racing for the first use in the child all get the one fresh object.
    std::vector<Primitives*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot, &shared] { slot = &shared.get(); });
    for (auto& t : threads) t.join();
    if (seen[0] == parents) return 2;
    if (std::count(seen.begin(), seen.end(), seen[0]) != 8 || &shared.get() != seen[0]) return 3;
    // The parent's waiters stay queued: nothing woke them or touched them.
    if (parents->lock.waiting() != 2 || parents->mutex.waiting() != 1 ||
        parents->notify.waiting() != 1) {
        return 4;
    }
    // The fresh ones serve tasks on the child's own runtime.
    Primitives& fresh = *seen[0];
    auto counter = std::make_shared<long>(0);
    auto journal = std::make_shared<Journal>();
    auto value = std::make_shared<long>(0);
    std::vector<Started<void>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(start(count_under_mutex(fresh.mutex, counter, 50)));
        tasks.push_back(start(hammer_rw(fresh.lock, journal, t, value)));
    }
    tasks.push_back(start(wait_registration(fresh.notify.register_waiter())));
    if (!eventually([&] { return fresh.notify.waiting() == 1; })) return 5;
    fresh.notify.notify_waiters();
    for (auto& t : tasks) {
        if (!t.finished_within(30s) || !t.done.get().has_value()) return 6;
    }
    if (*counter != 8 * 50 || journal->violated) return 7;
    return 0;
}

TEST(RtPerFork, AForkedChildGetsFreshPrimitivesAndLeavesTheParentsAlone) {
    if (!test::kForkOfAThreadedProcessRuns) GTEST_SKIP() << "forks a process with threads";
    PerFork<Primitives> shared;
    Primitives& parents = shared.get();
    // Held by this thread, with tasks queued behind: a writer and a reader, a locker, a waiter.
    auto journal = std::make_shared<Journal>();
    auto reading = parents.lock.try_read();
    auto locked = parents.mutex.try_lock();
    ASSERT_TRUE(reading.owns_lock() && locked.owns_lock());
    std::vector<Started<void>> queued;
    queued.push_back(start(use_lock(parents.lock, true, "W", journal, nullptr)));
    ASSERT_TRUE(eventually([&] { return parents.lock.waiting() == 1; }));
    queued.push_back(start(use_lock(parents.lock, false, "R", journal, nullptr)));
    auto mutex_journal = std::make_shared<Journal>();
    queued.push_back(start(lock_and_note(parents.mutex, "M", mutex_journal)));
    queued.push_back(start(wait_registration(parents.notify.register_waiter())));
    ASSERT_TRUE(eventually([&] {
        return parents.lock.waiting() == 2 && parents.mutex.waiting() == 1 &&
               parents.notify.waiting() == 1;
    }));

    const std::uint64_t generation = fork_generation();
    EXPECT_EQ(
        test::in_child([&] { return use_fresh_primitives_in_child(shared, &parents, generation); }),
        0);

    // The parent's own are unchanged by the child and go on.
    EXPECT_EQ(&shared.get(), &parents);
    EXPECT_EQ(fork_generation(), generation);
    reading.unlock();
    locked.unlock();
    parents.notify.notify_waiters();
    for (auto& t : queued) {
        ASSERT_TRUE(t.finished_within(10s));
        EXPECT_TRUE(t.done.get().has_value());
    }
    EXPECT_EQ(journal->snapshot(), (std::vector<std::string>{"W", "R"}));
    EXPECT_EQ(mutex_journal->snapshot(), (std::vector<std::string>{"M"}));
    EXPECT_FALSE(journal->violated);
}

}  // namespace
}  // namespace kiv::rt
