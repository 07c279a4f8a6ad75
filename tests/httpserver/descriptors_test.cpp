// The room left for accepting, counted from the descriptors this process holds open.
#include "descriptors.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <vector>

namespace httpserver::detail {
namespace {

std::size_t OpenDescriptors() {
  // The iterator's own descriptor is counted while it lists.
  const auto listed = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                    std::filesystem::directory_iterator());
  return static_cast<std::size_t>(listed) - 1;
}

class DescriptorRoomTest : public ::testing::TestWithParam<Counting> {};

TEST_P(DescriptorRoomTest, ShrinksWithEveryDescriptorOpenedAndStopsAtTheReserve) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Three to spare once the room's own directory descriptor is open, with the reserve such a
  // small limit keeps.
  const std::size_t open = OpenDescriptors() + 1;
  std::size_t limit = open + 3;
  for (int i = 0; i < 8; ++i) limit = open + 3 + ReservedDescriptors(limit);
  ASSERT_LE(limit, saved.rlim_max);
  ASSERT_LT(ReservedDescriptors(limit), kReservedDescriptors);
  const rlimit lowered{limit, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    DescriptorRoom room(GetParam());
    EXPECT_EQ(room.Now(0), 3u);
    std::vector<int> held;
    for (const std::size_t left : {2u, 1u, 0u, 0u, 0u}) {
      held.push_back(::dup(0));
      EXPECT_EQ(room.Now(0), left) << held.size() << " more open";
    }
    for (const int fd : held) ::close(fd);
    EXPECT_EQ(room.Now(0), 3u);
    // Read afresh each time: a limit raised while serving makes room at once.
    const rlimit raised{limit + 100, saved.rlim_max};
    if (raised.rlim_cur <= saved.rlim_max) {
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
      EXPECT_EQ(room.Now(0), limit + 100 - ReservedDescriptors(limit + 100) - open);
    }
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

INSTANTIATE_TEST_SUITE_P(Counting, DescriptorRoomTest,
                         ::testing::Values(Counting::Size, Counting::Listing),
                         [](const auto& test) {
                           return test.param == Counting::Size ? "Size" : "Listing";
                         });

TEST(DescriptorRoom, FarFromTheReserveAListingIsFollowedByTheConnectionsAlone) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < OpenDescriptors() + 1000) GTEST_SKIP() << "descriptor limit too low";
  DescriptorRoom room(Counting::Listing);
  const std::size_t first = room.Now(0);
  const int opened = ::dup(0);  // not seen until the next listing
  EXPECT_EQ(room.Now(0), first);
  EXPECT_EQ(room.Now(10), first - 10);
  ::close(opened);
}

}  // namespace
}  // namespace httpserver::detail
