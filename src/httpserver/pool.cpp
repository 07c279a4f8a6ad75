#include "pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <new>
#include <utility>

namespace httpserver::detail {

// At the start of every slab, which is aligned to its size so that a block finds its slab.
struct BlockPool::Slab {
  std::size_t shard;
  std::size_t size_class;
  std::size_t used = 0;  // blocks handed out
  std::size_t carved;    // offset of the first block never handed out
  void* free = nullptr;  // blocks given back, each holding the next
  Slab* prev = nullptr;
  Slab* next = nullptr;
};

namespace {

// The calling thread's shard: 0 unless it serves a loop.
constinit thread_local std::size_t t_shard = 0;

// The slab's header, padded so that every block is aligned to its size up to 64.
constexpr std::size_t kHeader = 64;

std::size_t ClassOf(std::size_t bytes) {
  std::size_t c = 0;
  while (c < BlockPool::kBlockSizes.size() && BlockPool::kBlockSizes[c] < bytes) ++c;
  return c;
}

constexpr std::size_t SlabSize(std::size_t size_class) {
  return std::max(BlockPool::kSlabSize, 16 * BlockPool::kBlockSizes[size_class]);
}

std::size_t Page() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t PageRounded(std::size_t bytes) {
  return (bytes + Page() - 1) & ~(Page() - 1);
}

void* Map(std::size_t size) {
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  return mapped;
}

// A region of size bytes aligned to its size: map twice the size and drop what lies outside.
void* MapAligned(std::size_t size) {
  void* mapped = Map(2 * size);
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + size - 1) & ~(size - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const std::uintptr_t end = aligned + size; end < start + 2 * size) {
    ::munmap(reinterpret_cast<void*>(end), start + 2 * size - end);
  }
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

BlockPool::~BlockPool() {
  for (Shard& shard : shards_) {
    for (std::size_t i = 0; i < shard.size(); ++i) {
      SizeClass& c = shard[i];
      assert(c.with_room == nullptr || c.with_room->used == 0);
      if (c.spare != nullptr) ::munmap(c.spare, SlabSize(i));
      for (Slab* s = c.with_room; s != nullptr;) {
        Slab* next = s->next;
        ::munmap(s, SlabSize(i));
        s = next;
      }
    }
  }
}

void BlockPool::ServeLoopOnThisThread(std::size_t loop) noexcept {
  t_shard = 1 + loop % (kShards - 1);
}

BlockPool::Slab* BlockPool::NewSlab(std::size_t shard, std::size_t size_class) {
  static_assert(sizeof(Slab) <= kHeader);
  SizeClass& c = shards_[shard][size_class];
  Slab* slab = std::exchange(c.spare, nullptr);
  if (slab == nullptr) {
    slab = new (MapAligned(SlabSize(size_class)))
        Slab{shard, size_class, 0, kHeader, nullptr, nullptr, nullptr};
    mapped_.fetch_add(1, std::memory_order_relaxed);
  }
  c.spare_dirty = false;
  slab->next = c.with_room;
  if (c.with_room != nullptr) c.with_room->prev = slab;
  c.with_room = slab;
  return slab;
}

void BlockPool::Unlink(SizeClass& c, Slab* slab) {
  if (slab->prev != nullptr) slab->prev->next = slab->next;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  if (c.with_room == slab) c.with_room = slab->next;
  slab->prev = slab->next = nullptr;
}

void* BlockPool::Allocate(std::size_t bytes) {
  const std::size_t size_class = ClassOf(bytes);
  if (size_class == kBlockSizes.size()) {
    void* block = Map(PageRounded(bytes));
    mapped_.fetch_add(1, std::memory_order_relaxed);
    return block;
  }
  const std::size_t size = kBlockSizes[size_class];
  const std::size_t shard = t_shard;
  SizeClass& c = shards_[shard][size_class];
  const std::lock_guard lock(c.mu);
  Slab* slab = c.with_room != nullptr ? c.with_room : NewSlab(shard, size_class);
  void* block = slab->free;
  if (block != nullptr) {
    slab->free = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(slab) + slab->carved;
    slab->carved += size;
  }
  ++slab->used;
  if (Full(slab, size, SlabSize(size_class))) Unlink(c, slab);
  return block;
}

void BlockPool::Deallocate(void* block, std::size_t bytes) noexcept {
  const std::size_t size_class = ClassOf(bytes);
  if (size_class == kBlockSizes.size()) {
    ::munmap(block, PageRounded(bytes));
    mapped_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t slab_size = SlabSize(size_class);
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(slab_size - 1));
  const std::size_t size = kBlockSizes[size_class];
  SizeClass& c = shards_[slab->shard][size_class];
  const std::lock_guard lock(c.mu);
  const bool was_full = Full(slab, size, slab_size);
  *static_cast<void**>(block) = slab->free;
  slab->free = block;
  if (--slab->used > 0) {
    if (was_full) {
      slab->next = c.with_room;
      if (c.with_room != nullptr) c.with_room->prev = slab;
      c.with_room = slab;
    }
    return;
  }
  if (!was_full) Unlink(c, slab);
  if (c.spare == nullptr) {
    // Kept whole, free blocks and pages, for the next request of this size.
    c.spare = slab;
    c.spare_dirty = true;
    return;
  }
  ::munmap(slab, slab_size);
  mapped_.fetch_sub(1, std::memory_order_relaxed);
}

void BlockPool::Trim() noexcept {
  for (Shard& shard : shards_) {
    for (std::size_t i = 0; i < shard.size(); ++i) {
      SizeClass& c = shard[i];
      const std::lock_guard lock(c.mu);
      if (c.spare == nullptr || !c.spare_dirty) continue;
      // Carved afresh when it is taken again: its free blocks go with the pages.
      c.spare->free = nullptr;
      c.spare->carved = kHeader;
      ::madvise(reinterpret_cast<char*>(c.spare) + Page(), SlabSize(i) - Page(), MADV_DONTNEED);
      c.spare_dirty = false;
    }
  }
}

bool BlockPool::Full(const Slab* slab, std::size_t size, std::size_t slab_size) {
  return slab->free == nullptr && slab->carved + size > slab_size;
}

}  // namespace httpserver::detail
