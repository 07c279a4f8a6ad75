// Memory the connections give back: the pool their state comes from, and the trim that hands
// freed heap back to the system without trimming after every connection.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pool.hpp"
#include "state.hpp"

// Heap allocations made by the calling thread, so that a loop's own do not count.
thread_local long heap_takes = 0;

void* operator new(std::size_t bytes) {
  ++heap_takes;
  if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace httpserver::detail {
namespace {

TEST(BlockPool, BlocksOfEverySizeAreDistinctAlignedAndUsable) {
  BlockPool pool;
  std::vector<std::pair<void*, std::size_t>> blocks;
  std::set<std::uintptr_t> seen;
  for (const std::size_t bytes : {1u, 64u, 65u, 200u, 512u, 1000u, 2048u, 4000u, 4097u, 8192u,
                                  9000u, 16384u, 16385u, 70000u}) {
    for (int i = 0; i < 50; ++i) {
      void* block = pool.Allocate(bytes);
      std::memset(block, 0xab, bytes);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
      EXPECT_TRUE(seen.insert(reinterpret_cast<std::uintptr_t>(block)).second);
      blocks.emplace_back(block, bytes);
    }
  }
  for (const auto& [block, bytes] : blocks) pool.Deallocate(block, bytes);
}

TEST(BlockPool, AFloodsSlabsGoBackOnceTheirBlocksDo) {
  BlockPool pool;
  constexpr int kBlocks = 20000;  // some 300 slabs of 1 KiB blocks
  std::vector<void*> blocks;
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(pool.Allocate(1000));
  EXPECT_GE(pool.Slabs(), kBlocks * 1024 / BlockPool::kSlabSize);
  // A long-lived connection keeps its own slab, and no other.
  for (std::size_t i = 1; i < blocks.size(); ++i) pool.Deallocate(blocks[i], 1000);
  EXPECT_LE(pool.Slabs(), 2u);
  pool.Deallocate(blocks[0], 1000);
  EXPECT_LE(pool.Slabs(), 1u);  // a spare against churn
  // Taken and given back over and over, one block maps nothing new.
  for (int i = 0; i < 1000; ++i) pool.Deallocate(pool.Allocate(1000), 1000);
  EXPECT_LE(pool.Slabs(), 1u);
}

// Serving loops take blocks from shards of their own; a block that another thread frees (a
// session made on the accepting thread, ended on its loop, or the other way round) still goes
// back to its own slab, and the slabs go back as before.
TEST(BlockPool, BlocksFreedOnAnotherThreadGoBackToTheirOwnSlabs) {
  BlockPool pool;
  constexpr int kBlocks = 2000;
  std::vector<void*> loops_blocks[2];
  std::vector<std::thread> loops;
  for (std::size_t loop = 0; loop < 2; ++loop) {
    loops.emplace_back([&pool, &blocks = loops_blocks[loop], loop] {
      BlockPool::ServeLoopOnThisThread(loop);
      for (int i = 0; i < kBlocks; ++i) blocks.push_back(pool.Allocate(1000));
    });
  }
  for (auto& loop : loops) loop.join();
  std::vector<void*> own;
  for (int i = 0; i < kBlocks; ++i) own.push_back(pool.Allocate(1000));
  std::set<void*> distinct(own.begin(), own.end());
  for (const auto& blocks : loops_blocks) distinct.insert(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), 3u * kBlocks);
  // Each loop's blocks freed here, and this thread's on a loop's thread.
  for (const auto& blocks : loops_blocks) {
    for (void* block : blocks) pool.Deallocate(block, 1000);
  }
  std::thread([&] {
    BlockPool::ServeLoopOnThisThread(0);
    for (void* block : own) pool.Deallocate(block, 1000);
  }).join();
  EXPECT_LE(pool.Slabs(), 3u);  // at most one spare for each shard that was used
  pool.Trim();
  EXPECT_LE(pool.Slabs(), 3u);
}

// A connection that takes and gives back the same blocks request after request finds its
// pages where it left them; they go back to the system only when the pool is trimmed.
TEST(BlockPool, AnEmptiedSlabKeepsItsPagesUntilTrimmed) {
  BlockPool pool;
  for (const std::size_t bytes : {4000u, 16000u}) {
    SCOPED_TRACE(bytes);
    // Two blocks, so that the second lies past the slab's first page, which holds its header.
    const auto take = [&] {
      auto* first = static_cast<unsigned char*>(pool.Allocate(bytes));
      return std::pair(first, static_cast<unsigned char*>(pool.Allocate(bytes)));
    };
    const auto give = [&](std::pair<unsigned char*, unsigned char*> blocks) {
      pool.Deallocate(blocks.second, bytes);
      pool.Deallocate(blocks.first, bytes);  // its slab is empty now
    };
    const auto blocks = take();
    std::memset(blocks.second, 0xab, bytes);
    give(blocks);
    const auto again = take();
    EXPECT_EQ(again, blocks);
    EXPECT_EQ(again.second[bytes - 1], 0xab) << "the page was dropped";
    give(again);
    pool.Trim();
    const auto trimmed = take();
    EXPECT_EQ(trimmed.second[bytes - 1], 0) << "the trim kept the page";
    give(trimmed);
  }
}

TEST(BlockPool, BlocksPastTheLargestSizeAreMappedAndUnmappedWhole) {
  BlockPool pool;
  const std::size_t before = pool.Slabs();
  void* large = pool.Allocate(BlockPool::kBlockSizes.back() + 1);
  EXPECT_EQ(pool.Slabs(), before + 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large) % 4096, 0u);
  pool.Deallocate(large, BlockPool::kBlockSizes.back() + 1);
  EXPECT_EQ(pool.Slabs(), before);
}

TEST(MemoryTrim, CallsAtOnceThenAtMostOncePerIntervalAndNoneIsLost) {
  using namespace std::chrono_literals;
  constexpr auto kInterval = 200ms;
  boost::asio::io_context loop;
  MemoryTrim trim(kInterval);
  std::atomic<int> calls{0};
  trim.SetHook([&] { ++calls; });
  trim.Attach(loop);
  auto guard = boost::asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });

  trim.Want();
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 100; ++i) trim.Want();  // the end of many bursts at once
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 200 && calls < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls, 2) << "the call wanted too soon comes once the interval is over";
  std::this_thread::sleep_for(2 * kInterval);
  EXPECT_EQ(calls, 2);

  trim.Detach();
  guard.reset();
  loop.stop();
  runner.join();
}

// A session asks for a trim as it ends, in its destructor: nothing there may throw.
TEST(MemoryTrim, AWantTakesNoHeapAndLetsNoFailureOut) {
  boost::asio::io_context loop;
  MemoryTrim trim(std::chrono::hours(1));
  int calls = 0;
  trim.SetHook([&] {
    if (++calls > 1) throw std::runtime_error("the hook fails");
  });
  trim.Attach(loop);
  loop.poll();  // as the accept loop runs once serving starts
  trim.Want();
  const long before = heap_takes;
  trim.Want();  // deferred: the timer's wait
  EXPECT_EQ(heap_takes - before, 0);
  trim.Detach();
  loop.restart();
  loop.run();

  MemoryTrim failing(std::chrono::milliseconds(0));
  failing.SetHook([&] { throw std::runtime_error("the hook fails"); });
  failing.Want();  // returns: a failure escaping it would end the process
  failing.Want();
}

}  // namespace
}  // namespace httpserver::detail
