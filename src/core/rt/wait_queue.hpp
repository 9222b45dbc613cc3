// The waiting machinery beneath the rt primitives: a FIFO queue of suspended coroutines, each
// resumed through its own executor, and each leaving the queue when its task is dropped.
//
// Usage (for a new primitive; the ready-made ones are in rt/sync.hpp and rt/channel.hpp):
//   struct MyState : kiv::rt::WaitState { bool open = false; kiv::rt::WaiterQueue queue; };
//   struct WaitOpen {                       // runs with state->mutex held
//       MyState* s;
//       bool operator()(const std::shared_ptr<kiv::rt::Waiter>& w) const {
//           if (s->open) return false;      // ready: do not suspend
//           s->queue.push(w);
//           return true;                    // suspended until someone calls complete()
//       }
//   };
//   WaitOpen enqueue{state.get()};                // named locals: g++ 12 (see DESIGN.md)
//   auto waiting = kiv::rt::wait_on(state, enqueue);
//   co_await std::move(waiting);                   // throws operation_aborted if dropped
//                                                  // while queued
//   // elsewhere, under state->mutex: if (auto w = state->queue.pop()) w->complete({});
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kiv::rt {

class WaiterQueue;

// One suspended operation. It completes exactly once: with success when woken, or with
// operation_aborted when its task is dropped while it is queued.
class Waiter {
  public:
    virtual ~Waiter() = default;
    // Posts the waiting coroutine's resumption to its executor; never runs it inline.
    virtual void complete(boost::system::error_code ec) = 0;

    bool queued() const { return queue_ != nullptr; }
    // Free for the primitive's use (the read-write lock stores the waiter's kind).
    int tag = 0;

  private:
    friend class WaiterQueue;
    WaiterQueue* queue_ = nullptr;
    std::list<std::shared_ptr<Waiter>>::iterator position_;
};

// FIFO of waiters; always used under the owning WaitState's mutex.
class WaiterQueue {
  public:
    void push(const std::shared_ptr<Waiter>& w) {
        list_.push_back(w);
        w->queue_ = this;
        w->position_ = std::prev(list_.end());
    }
    // The first waiter, taken out of the queue; nullptr when empty.
    std::shared_ptr<Waiter> pop() {
        if (list_.empty()) return nullptr;
        auto w = std::move(list_.front());
        list_.pop_front();
        w->queue_ = nullptr;
        return w;
    }
    Waiter* front() const { return list_.empty() ? nullptr : list_.front().get(); }
    bool empty() const { return list_.empty(); }
    std::size_t size() const { return list_.size(); }
    // Completes every waiter with `ec` and empties the queue.
    void complete_all(boost::system::error_code ec) {
        while (auto w = pop()) w->complete(ec);
    }
    static void remove(Waiter& w) {
        if (!w.queue_) return;
        auto* q = w.queue_;
        w.queue_ = nullptr;
        q->list_.erase(w.position_);
    }

  private:
    std::list<std::shared_ptr<Waiter>> list_;
};

// The shared state of a primitive: its mutex guards the state and every queue in it.
class WaitState {
  public:
    virtual ~WaitState() = default;
    std::mutex mutex;
    // Called with the mutex held after a dropped waiter left its queue (a read-write lock may
    // now admit the waiters behind it).
    virtual void on_waiter_removed() {}
};

namespace detail {

template <class Handler>
class HandlerWaiter final : public Waiter {
  public:
    explicit HandlerWaiter(Handler h) : handler_(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
        if (!handler_) return;
        auto bound = boost::asio::append(std::move(*handler_), ec);
        handler_.reset();
        boost::asio::post(std::move(bound));
    }

  private:
    std::optional<Handler> handler_;
};

// Installed in the waiting operation's cancellation slot.
class CancelWaiter {
  public:
    CancelWaiter(std::shared_ptr<WaitState> state, std::shared_ptr<Waiter> waiter)
        : state_(std::move(state)), waiter_(std::move(waiter)) {}
    void operator()(boost::asio::cancellation_type_t type) {
        if (type == boost::asio::cancellation_type::none) return;
        {
            std::lock_guard lock(state_->mutex);
            if (!waiter_->queued()) return;  // already woken: the wake-up wins
            WaiterQueue::remove(*waiter_);
            state_->on_waiter_removed();
        }
        waiter_->complete(boost::asio::error::operation_aborted);
    }

  private:
    std::shared_ptr<WaitState> state_;
    std::shared_ptr<Waiter> waiter_;
};

struct InitiateWait {
    template <class Handler, class Enqueue>
    void operator()(Handler handler, std::shared_ptr<WaitState> state, Enqueue enqueue) const {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        std::shared_ptr<Waiter> waiter =
            std::make_shared<HandlerWaiter<Handler>>(std::move(handler));
        bool suspended;
        {
            std::lock_guard lock(state->mutex);
            suspended = enqueue(waiter);
        }
        if (!suspended) {
            waiter->complete({});
            return;
        }
        // The slot belongs to the waiting task's strand, where this initiation runs and where
        // a drop is emitted; a wake-up in between only posts, so the order cannot be lost.
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(state, waiter);
    }
};

}  // namespace detail

// Suspends the calling coroutine unless `enqueue` (called under state->mutex) reports it ready.
template <class State, class Enqueue>
boost::asio::awaitable<void> wait_on(std::shared_ptr<State> state, Enqueue enqueue) {
    std::shared_ptr<WaitState> base = std::move(state);
    detail::InitiateWait initiation;
    auto token = boost::asio::use_awaitable;
    auto op = boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        initiation, token, std::move(base), std::move(enqueue));
    co_await std::move(op);
}

}  // namespace kiv::rt
