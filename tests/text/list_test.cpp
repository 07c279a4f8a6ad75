/*
 * Checks splitting and trimming as separate steps. Splitting hands over each piece untouched,
 * blanks and empty pieces included; trimming removes only characters of the set it is given.
 */
#include "text/list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/trim.hpp"

namespace {

TEST(ForEachElement, KeepsEveryPieceAsItStands) {
  struct Case {
    std::string_view list;
    std::vector<std::string_view> want;
  };
  // There is one piece more than there are commas: ",a,,b," has four and gives five, and the empty
  // list still gives one empty piece.
  const Case cases[] = {
      {"", {""}},
      {"gzip", {"gzip"}},
      {"gzip, deflate", {"gzip", " deflate"}},
      {",a,,b,", {"", "a", "", "b", ""}},
      {" \t ", {" \t "}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    text::ForEachElement(c.list, ',', [&](std::string_view piece) { got.push_back(piece); });
    EXPECT_EQ(got, c.want) << c.list;
  }
}

TEST(Trim, TakesOnlyTheNamedSetFromBothEnds) {
  struct Case {
    std::string_view set_name;
    text::CharSet set;
    std::string_view in;
    std::string_view want;
  };
  // The same tab stops kSpace but not kBlanks, and CR LF stops kBlanks but not kWhiteSpace. C2 A0,
  // the UTF-8 no-break space, stays even then.
  const Case cases[] = {
      {"space", text::kSpace, "  text/plain ", "text/plain"},
      {"space", text::kSpace, "\ttext/plain", "\ttext/plain"},
      {"space", text::kSpace, "a b", "a b"},
      {"blanks", text::kBlanks, " \tclose\t ", "close"},
      {"blanks", text::kBlanks, "\r\nclose", "\r\nclose"},
      {"white space", text::kWhiteSpace, "\r\n\v\f\t gzip \t\n", "gzip"},
      {"white space", text::kWhiteSpace, "\xC2\xA0gzip", "\xC2\xA0gzip"},
      {"white space", text::kWhiteSpace, " \t ", ""},
      {"white space", text::kWhiteSpace, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::Trim(c.in, c.set), c.want) << c.set_name << ": " << c.in;
  }
}

}  // namespace
