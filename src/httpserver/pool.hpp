// Memory for what a connection keeps while it is open (its session, its pending waits, its read
// buffer, its parsed head, its answer), apart from the heap: blocks of a few sizes carved from
// slabs of their own, each slab handed back to the system once none of its blocks is in use,
// and blocks past the largest size mapped on their own and unmapped whole. A flood of
// connections then leaves no freed chunks wedged among the heap's long-lived ones.
//
// An emptied slab of each size is kept, pages and all, for the next block of that size: a busy
// connection takes and gives back the same blocks request after request, and its pages are
// given back on the trim schedule (Trim) rather than dropped and faulted back every time.
//
// Each serving loop's thread takes its blocks from a shard of its own (its slabs and their
// lock), so that loops busy at once do not queue on one lock and pass its cache line between
// their cores at every block; other threads share one more. A block goes back to its slab's
// shard, from whichever thread frees it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

namespace httpserver::detail {

class BlockPool {
 public:
  // Blocks of these sizes come from slabs; larger ones are mapped on their own.
  static constexpr std::array<std::size_t, 9> kBlockSizes = {64,   128,  256,  512,  1024,
                                                             2048, 4096, 8192, 16384};
  // The slab of the small sizes; a slab holds at least fifteen blocks of its size.
  static constexpr std::size_t kSlabSize = 64 * 1024;
  // One shard for threads of no serving loop, then one for each of up to four loops (their
  // count's cap); loops past that share theirs.
  static constexpr std::size_t kShards = 5;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();  // every block must have come back

  // Throws std::bad_alloc when the system has no memory left.
  void* Allocate(std::size_t bytes);
  void Deallocate(void* block, std::size_t bytes) noexcept;

  // Gives the pages of the kept empty slabs back to the system.
  void Trim() noexcept;

  // The calling thread runs serving loop `loop` (from 0) from now on: it takes its blocks from
  // that loop's shard, in every pool.
  static void ServeLoopOnThisThread(std::size_t loop) noexcept;

  // Slabs and blocks of their own mapped now, for tests and benchmarks.
  std::size_t Slabs() const { return mapped_.load(std::memory_order_relaxed); }

 private:
  struct Slab;
  // A line of its own each: the shards' threads write them at once.
  struct alignas(64) SizeClass {
    std::mutex mu;
    Slab* with_room = nullptr;  // slabs with a free block, a doubly linked list
    Slab* spare = nullptr;      // one empty slab kept against churn
    bool spare_dirty = false;   // its pages are still the system's to take back
  };

  using Shard = std::array<SizeClass, kBlockSizes.size()>;

  Slab* NewSlab(std::size_t shard, std::size_t size_class);
  static void Unlink(SizeClass& c, Slab* slab);
  static bool Full(const Slab* slab, std::size_t size, std::size_t slab_size);

  std::array<Shard, kShards> shards_{};
  std::atomic<std::size_t> mapped_{0};
};

// A standard allocator over a pool, for allocate_shared, the event loop's handlers and a
// connection's buffers.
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

// Text and bytes a connection keeps in the pool.
using PoolString = std::basic_string<char, std::char_traits<char>, PoolAllocator<char>>;
using PoolBytes = std::vector<char, PoolAllocator<char>>;

// The pool as a memory resource, for the storage of one request that grows in pieces.
class PoolResource final : public std::pmr::memory_resource {
 public:
  explicit PoolResource(BlockPool& pool) noexcept : pool_(&pool) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t) override { return pool_->Allocate(bytes); }
  void do_deallocate(void* p, std::size_t bytes, std::size_t) override {
    pool_->Deallocate(p, bytes);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    const auto* same = dynamic_cast<const PoolResource*>(&other);
    return same != nullptr && same->pool_ == pool_;
  }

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
