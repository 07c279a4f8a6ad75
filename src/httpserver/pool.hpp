// Memory for what a connection keeps while it is open (its session, its pending waits), apart
// from the heap: blocks of a few sizes carved from slabs of their own, each slab handed back to
// the system once none of its blocks is in use. A flood of connections then leaves no freed
// chunks wedged among the heap's long-lived ones, which the allocator's statistics (read on
// every scrape) would walk for the rest of the process's life.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

namespace httpserver::detail {

class BlockPool {
 public:
  // Blocks of these sizes come from slabs; larger ones from the heap.
  static constexpr std::array<std::size_t, 7> kBlockSizes = {64, 128, 256, 512, 1024, 2048, 4096};
  static constexpr std::size_t kSlabSize = 64 * 1024;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();  // every block must have come back

  // Throws std::bad_alloc when the system has no memory left.
  void* Allocate(std::size_t bytes);
  void Deallocate(void* block, std::size_t bytes) noexcept;

  // Slabs mapped now, for tests and benchmarks.
  std::size_t Slabs() const;

 private:
  struct Slab;
  struct SizeClass {
    Slab* with_room = nullptr;  // slabs with a free block, a doubly linked list
    Slab* spare = nullptr;      // one empty slab kept against churn
  };

  Slab* NewSlab(std::size_t size_class);
  static void Unlink(SizeClass& c, Slab* slab);

  mutable std::mutex mu_;
  std::array<SizeClass, kBlockSizes.size()> classes_{};
  std::size_t slabs_ = 0;
};

// A standard allocator over a pool, for allocate_shared and the event loop's handlers.
template <typename T>
class PoolAllocator {
 public:
  using value_type = T;

  explicit PoolAllocator(BlockPool& pool) noexcept : pool_(&pool) {}
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(&other.Pool()) {}

  T* allocate(std::size_t n) { return static_cast<T*>(pool_->Allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { pool_->Deallocate(p, n * sizeof(T)); }

  BlockPool& Pool() const noexcept { return *pool_; }
  template <typename U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool_ == &other.Pool();
  }

 private:
  BlockPool* pool_;
};

// A completion handler whose operation's memory comes from the pool.
template <typename Handler>
class Pooled {
 public:
  using allocator_type = PoolAllocator<char>;

  Pooled(BlockPool& pool, Handler handler) : pool_(&pool), handler_(std::move(handler)) {}
  allocator_type get_allocator() const noexcept { return allocator_type(*pool_); }

  template <typename... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  BlockPool* pool_;
  Handler handler_;
};

}  // namespace httpserver::detail
