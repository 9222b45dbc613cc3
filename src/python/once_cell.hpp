// A process-wide object made once, under the interpreter lock, by the first thread that needs it.
#pragma once

#include "ref.hpp"

#include <atomic>
#include <mutex>

namespace kiv::py {

template <class T>
class OnceCell {
  public:
    // The cell's object, made by `make` (which returns a new T* or throws) on first use. A thread
    // that finds another one making it waits with the interpreter lock released.
    template <class Make>
    T* get(Make&& make) {
        if (T* value = value_.load(std::memory_order_acquire)) return value;
        {
            GilRelease unlocked;
            mutex_.lock();
        }
        std::lock_guard hold(mutex_, std::adopt_lock);
        if (T* value = value_.load(std::memory_order_acquire)) return value;
        T* value = make();
        value_.store(value, std::memory_order_release);
        return value;
    }

  private:
    std::atomic<T*> value_{nullptr};
    std::mutex mutex_;
};

}  // namespace kiv::py
