// A small pool of reusable per-request objects, so concurrent requests never share one and a
// steady load allocates none. Each thread goes back to the object it had last: what that object
// keeps (the layouts of a gathering) stays in the cache of the core that uses it, and threads
// busy at once take no lock and share no written cache line.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace exposition {

template <class T, std::size_t kKept>
class Pool {
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    std::unique_ptr<T> item;  // made at its first lease
  };

 public:
  // Returns its object to the pool when it goes; one made past the kept ones is freed, so that
  // a burst does not keep its memory.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), own_(std::move(other.own_)) {}
    ~Lease() {
      if (slot_ != nullptr) slot_->busy.store(false, std::memory_order_release);
    }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    T& operator*() const { return slot_ != nullptr ? *slot_->item : *own_; }
    T* operator->() const { return &**this; }

   private:
    friend class Pool;
    explicit Lease(Slot& slot) : slot_(&slot) {}
    explicit Lease(std::unique_ptr<T> own) : own_(std::move(own)) {}

    Slot* slot_ = nullptr;
    std::unique_ptr<T> own_;
  };

  Lease Acquire() {
    // The thread's last slot first, then the others in turn from it.
    static thread_local std::size_t last = 0;
    for (std::size_t i = 0; i < kKept; ++i) {
      const std::size_t at = (last + i) % kKept;
      Slot& slot = slots_[at];
      if (slot.busy.load(std::memory_order_relaxed) ||
          slot.busy.exchange(true, std::memory_order_acquire)) {
        continue;
      }
      last = at;
      if (!slot.item) {
        try {
          slot.item = std::make_unique<T>();
        } catch (...) {
          slot.busy.store(false, std::memory_order_release);
          throw;
        }
      }
      return Lease(slot);
    }
    return Lease(std::make_unique<T>());
  }

 private:
  std::array<Slot, kKept> slots_{};
};

}  // namespace exposition
