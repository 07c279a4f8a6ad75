// The per-request objects' pool: objects held at once are distinct, given-back ones are used
// again, and those made past the kept ones do not outlive their lease.
#include "pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace exposition {
namespace {

struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  int uses = 0;
};

TEST(Pool, HeldAtOnceDistinctKeptOnesReusedTheRestFreed) {
  {
    Pool<Counted, 3> pool;
    for (int round = 0; round < 2; ++round) {
      std::vector<Pool<Counted, 3>::Lease> leases;
      std::set<Counted*> distinct;
      for (int i = 0; i < 5; ++i) {
        leases.push_back(pool.Acquire());
        ++leases.back()->uses;
        distinct.insert(&*leases.back());
      }
      EXPECT_EQ(distinct.size(), 5u);
      EXPECT_EQ(Counted::alive, 5);
      leases.clear();
      EXPECT_EQ(Counted::alive, 3) << "only the kept ones stay";
    }
    // The kept ones were used in both rounds.
    int reused = 0;
    std::vector<Pool<Counted, 3>::Lease> again;
    for (int i = 0; i < 3; ++i) {
      again.push_back(pool.Acquire());
      reused += again.back()->uses == 2 ? 1 : 0;
    }
    EXPECT_EQ(reused, 3);
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Pool, ThreadsAtOnceNeverShareAnObject) {
  Pool<Counted, 4> pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        auto lease = pool.Acquire();
        // A second holder would see the count move under it.
        const int before = ++lease->uses;
        std::this_thread::yield();
        EXPECT_EQ(lease->uses, before);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(Counted::alive, 4);
}

}  // namespace
}  // namespace exposition
