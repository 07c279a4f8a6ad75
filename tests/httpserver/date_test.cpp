// The "Date" field's text, past the end of 32-bit time too.
#include <gtest/gtest.h>

#include <ctime>

#include "answer.hpp"

namespace httpserver::detail {
namespace {

TEST(HttpDate, WritesImfFixdateBeforeAndAfter2038) {
  struct Case {
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {1678194309, "Tue, 07 Mar 2023 13:05:09 GMT"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"}, {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpDate(c.t), c.want) << c.t;
}

}  // namespace
}  // namespace httpserver::detail
