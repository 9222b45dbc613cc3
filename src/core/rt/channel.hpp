// A bounded multi-producer, single-consumer channel for tasks on the runtime. Messages already
// buffered are always delivered, also after every sender is gone (unlike Asio 1.81's
// concurrent_channel::close). Waits honour dropping like the rt/sync.hpp primitives: a dropped
// waiter leaves its queue and its co_await throws system_error(operation_aborted).
//
// Usage:
//   auto [tx, rx] = kiv::rt::make_channel<Code>(1);   // capacity >= 1
//   // sender task (Sender is copyable; each copy counts as a sender):
//   bool delivered = co_await tx.send(code);           // waits while full, FIFO among senders;
//                                                       // false when the receiver is gone
//   // receiver task (one receive at a time):
//   std::optional<Code> got = co_await rx.receive();    // waits while empty; nullopt once
//                                                       // empty and every sender is gone
//   rx.close();                                         // later sends return false
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/wait_queue.hpp"
#include "util/invariant.hpp"

namespace kiv::rt {

namespace detail {

template <class T>
struct ChannelState : WaitState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::deque<T> buffer;
    // Places promised to woken senders that have not yet resumed to fill them.
    std::size_t reserved = 0;
    std::size_t senders = 0;
    bool receiver_closed = false;
    WaiterQueue waiting_senders;
    WaiterQueue waiting_receivers;
};

template <class T>
struct EnqueueSend {
    ChannelState<T>* s;
    bool operator()(const std::shared_ptr<Waiter>& w) const {
        if (s->receiver_closed) return false;
        if (s->waiting_senders.empty() && s->buffer.size() + s->reserved < s->capacity) {
            ++s->reserved;
            return false;
        }
        s->waiting_senders.push(w);
        return true;
    }
};

template <class T>
struct EnqueueReceive {
    ChannelState<T>* s;
    bool operator()(const std::shared_ptr<Waiter>& w) const {
        if (!s->buffer.empty() || s->senders == 0 || s->receiver_closed) return false;
        s->waiting_receivers.push(w);
        return true;
    }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender(const Sender& o) : state_(o.state_) { add(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Delivers `value` into the buffer, waiting while it is full; false (value dropped) when
    // the receiver is gone or closed.
    boost::asio::awaitable<bool> send(T value) {
        auto state = state_;
        if (!state) co_return false;
        detail::EnqueueSend<T> enqueue{state.get()};
        auto waiting = wait_on(state, enqueue);
        co_await std::move(waiting);
        // Here a place is reserved for this sender, unless the receiver closed meanwhile.
        std::lock_guard lock(state->mutex);
        if (state->receiver_closed) co_return false;
        --state->reserved;
        state->buffer.push_back(std::move(value));
        if (auto r = state->waiting_receivers.pop()) r->complete({});
        co_return true;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { add(); }
    void add() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->waiting_receivers.complete_all({});
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // The next message in order; nullopt once the buffer is empty and no sender is left.
    boost::asio::awaitable<std::optional<T>> receive() {
        auto state = state_;
        if (!state) co_return std::nullopt;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->buffer.empty()) {
                    std::optional<T> value(std::move(state->buffer.front()));
                    state->buffer.pop_front();
                    if (auto w = state->waiting_senders.pop()) {
                        ++state->reserved;
                        w->complete({});
                    }
                    co_return value;
                }
                if (state->senders == 0 || state->receiver_closed) co_return std::nullopt;
            }
            detail::EnqueueReceive<T> enqueue{state.get()};
            auto waiting = wait_on(state, enqueue);
            co_await std::move(waiting);
        }
    }

    // Number of senders suspended in send() (diagnostics and tests).
    std::size_t waiting_senders() const {
        std::lock_guard lock(state_->mutex);
        return state_->waiting_senders.size();
    }

    // Refuses further messages: waiting and later sends return false. Buffered messages can
    // still be received.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        state_->waiting_senders.complete_all({});
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    if (capacity == 0) invariant_violated("a bounded channel needs a capacity of at least 1");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kiv::rt
