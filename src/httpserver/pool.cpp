#include "pool.hpp"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <new>
#include <utility>

namespace httpserver::detail {

// At the start of every slab, which is aligned to its size so that a block finds its slab.
struct BlockPool::Slab {
  std::size_t size_class;
  std::size_t used = 0;  // blocks handed out
  std::size_t carved;    // offset of the first block never handed out
  void* free = nullptr;  // blocks given back, each holding the next
  Slab* prev = nullptr;
  Slab* next = nullptr;
};

namespace {

// The slab's header, padded so that every block is aligned to its size up to 64.
constexpr std::size_t kHeader = 64;

std::size_t ClassOf(std::size_t bytes) {
  std::size_t c = 0;
  while (c < BlockPool::kBlockSizes.size() && BlockPool::kBlockSizes[c] < bytes) ++c;
  return c;
}

// A region of the slab size aligned to it: map twice the size and drop what lies outside.
void* MapAligned() {
  const std::size_t size = BlockPool::kSlabSize;
  void* mapped =
      ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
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
  for (SizeClass& c : classes_) {
    assert(c.with_room == nullptr || c.with_room->used == 0);
    if (c.spare != nullptr) ::munmap(c.spare, kSlabSize);
    for (Slab* s = c.with_room; s != nullptr;) {
      Slab* next = s->next;
      ::munmap(s, kSlabSize);
      s = next;
    }
  }
}

BlockPool::Slab* BlockPool::NewSlab(std::size_t size_class) {
  static_assert(sizeof(Slab) <= kHeader);
  SizeClass& c = classes_[size_class];
  Slab* slab = std::exchange(c.spare, nullptr);
  if (slab == nullptr) {
    slab = new (MapAligned()) Slab{size_class, 0, kHeader, nullptr, nullptr, nullptr};
    ++slabs_;
  }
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
  if (size_class == kBlockSizes.size()) return ::operator new(bytes);
  const std::size_t size = kBlockSizes[size_class];
  const std::lock_guard lock(mu_);
  SizeClass& c = classes_[size_class];
  Slab* slab = c.with_room != nullptr ? c.with_room : NewSlab(size_class);
  void* block = slab->free;
  if (block != nullptr) {
    slab->free = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(slab) + slab->carved;
    slab->carved += size;
  }
  ++slab->used;
  if (slab->free == nullptr && slab->carved + size > kSlabSize) Unlink(c, slab);  // full
  return block;
}

void BlockPool::Deallocate(void* block, std::size_t bytes) noexcept {
  const std::size_t size_class = ClassOf(bytes);
  if (size_class == kBlockSizes.size()) return ::operator delete(block);
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(kSlabSize - 1));
  const std::size_t size = kBlockSizes[size_class];
  const std::lock_guard lock(mu_);
  SizeClass& c = classes_[size_class];
  const bool was_full = slab->free == nullptr && slab->carved + size > kSlabSize;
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
    // Carved afresh when it is taken again, its pages given back now.
    slab->free = nullptr;
    slab->carved = kHeader;
    ::madvise(reinterpret_cast<char*>(slab) + 4096, kSlabSize - 4096, MADV_DONTNEED);
    c.spare = slab;
    return;
  }
  ::munmap(slab, kSlabSize);
  --slabs_;
}

std::size_t BlockPool::Slabs() const {
  const std::lock_guard lock(mu_);
  return slabs_;
}

}  // namespace httpserver::detail
