/*
 * Runs the decoder and the validator over the same byte strings. Each table entry holds at most
 * one sequence, so it is valid exactly when the decoded length covers all of it.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct Case {
  std::string_view what;
  std::string_view text;
  std::size_t length;  // of the sequence at the start; 0 for none
  char32_t rune;
};

TEST(DecodeUtf8, AcceptsWellFormedSequencesOnly) {
  // The three overlong forms all spell 2F, the slash, in too many bytes. F4 8F BF BF is the
  // highest code point, and F4 90 80 80 would be the one after it.
  const Case cases[] = {
      {"ASCII", "A", 1, U'A'},
      {"two bytes", "\xC3\xBC", 2, U'\u00FC'},
      {"three bytes", "\xE2\x87\xA8", 3, U'\u21E8'},
      {"four bytes", "\xF0\x9F\x94\x8C", 4, U'\U0001F50C'},
      {"last code point", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"lone continuation byte", "\x80", 0, 0},
      {"overlong two bytes", "\xC0\xAF", 0, 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0, 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"cut short", "\xE2\x87", 0, 0},
      {"continuation missing", "\xE2\x41\xA8", 0, 0},
      {"byte never used", "\xFF", 0, 0},
  };
  for (const Case& c : cases) {
    const text::Rune got = text::DecodeUtf8(c.text, 0);
    EXPECT_EQ(got.length, c.length) << c.what;
    if (c.length != 0) {
      EXPECT_EQ(got.value, c.rune) << c.what;
    }
    // A rejected entry has length 0 but a text that isn't empty, so the comparison is false and
    // the validator must refuse it.
    EXPECT_EQ(text::IsValidUtf8(c.text), c.length == c.text.size()) << c.what;
  }
}

TEST(DecodeUtf8, ReadsNoFurtherThanTheText) {
  // The three-byte lead at the end of the view must not see the bytes that follow in memory.
  const std::string_view text = std::string_view("ab\xE2\x87\xA8", 5).substr(0, 3);
  EXPECT_EQ(text::DecodeUtf8(text, 2).length, 0u);
  EXPECT_FALSE(text::IsValidUtf8(text));
  EXPECT_TRUE(text::IsValidUtf8(""));
}

}  // namespace
