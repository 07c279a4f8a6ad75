/*
 * Checks the exact bytes of console log lines, colour escapes included. A line is built from the
 * time, the level's label, the message and the fields, in that order, and ends in a newline. The
 * time is passed in as text, so the expected strings are constant and whole lines can be compared.
 * AppendValue is also tested alone, as it decides when a value is quoted and how its bytes are
 * escaped; the message does not follow those quoting rules.
 */
#include "render.hpp"

#include <gtest/gtest.h>

namespace {

using consolelog::Field;
using consolelog::Level;
using consolelog::RenderLine;

constexpr const char* kTs = "Tue, 07 Mar 2023 14:05:09 +0100";
const std::string kTime = std::string("\x1b[90m") + kTs + "\x1b[0m";

TEST(RenderLine, WorkedExamples) {
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::string want;
  };
  // The "=" is coloured with the key, and the quotes, needed because of the spaces, lie inside the
  // red of the value.
  const std::string err_open =
      "\x1b[36merror=\x1b[0m\x1b[31m\"connecting modbus client: no such file or directory\"\x1b[0m";
  // An empty message adds no space of its own: just one stands between label and "error=". Bold
  // and red are applied one around the other, which is why the reset appears twice.
  const Case cases[] = {
      {"starting", Level::Info, "starting", {}, kTime + " \x1b[32mINF\x1b[0m starting\n"},
      {"panic at start-up",
       Level::Panic,
       "",
       {{"error", "connecting modbus client: no such file or directory"}},
       kTime + " \x1b[1m\x1b[31mPNC\x1b[0m\x1b[0m " + err_open + "\n"},
      {"failed reading",
       Level::Error,
       "",
       {{"error", "reading Voltage A-N: serial: timeout"}},
       kTime + " \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m"
               "\"reading Voltage A-N: serial: timeout\"\x1b[0m\n"},
      {"server failed",
       Level::Fatal,
       "",
       {{"error", "listen tcp :9555: bind: address already in use"}},
       kTime + " \x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m"
               "\"listen tcp :9555: bind: address already in use\"\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderLine(kTs, c.level, c.message, c.fields), c.want) << c.name;
  }
}

TEST(RenderLine, LevelLabels) {
  const std::pair<Level, std::string> cases[] = {
      {Level::Trace, "\x1b[35mTRC\x1b[0m"},
      {Level::Debug, "\x1b[33mDBG\x1b[0m"},
      {Level::Info, "\x1b[32mINF\x1b[0m"},
      {Level::Warn, "\x1b[31mWRN\x1b[0m"},
      {Level::Error, "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m"},
      {Level::Fatal, "\x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m"},
      {Level::Panic, "\x1b[1m\x1b[31mPNC\x1b[0m\x1b[0m"},
      {Level::None, "\x1b[1m???\x1b[0m"},
  };
  // With neither message nor fields the newline follows the label directly, with no trailing
  // space.
  for (const auto& [level, label] : cases) {
    EXPECT_EQ(RenderLine(kTs, level, "", {}), kTime + " " + label + "\n") << label;
  }
}

TEST(RenderLine, FieldsErrorFirstThenByNameAndMessageBeforeFields) {
  // Given as zeta, error, alpha, and expected as error, alpha, zeta. Only the error's value is
  // red; "x y" is quoted for its space but left uncoloured.
  const std::vector<Field> fields = {{"zeta", "1"}, {"error", "boom"}, {"alpha", "x y"}};
  EXPECT_EQ(RenderLine(kTs, Level::Warn, "msg", fields),
            kTime +
                " \x1b[31mWRN\x1b[0m msg \x1b[36merror=\x1b[0m\x1b[31mboom\x1b[0m"
                " \x1b[36malpha=\x1b[0m\"x y\" \x1b[36mzeta=\x1b[0m1\n");
}

TEST(RenderLine, MessageIsRaw) {
  EXPECT_EQ(RenderLine(kTs, Level::Info, "two\nlines \"q\"", {}),
            kTime + " \x1b[32mINF\x1b[0m two\nlines \"q\"\n");
  // Raw has one exception: a byte that is not valid UTF-8 becomes U+FFFD, the bytes ef bf bd.
  EXPECT_EQ(RenderLine(kTs, Level::Info, "bad \xff byte", {}),
            kTime + " \x1b[32mINF\x1b[0m bad \xef\xbf\xbd byte\n");
}

// An empty value gets no quotes, so the red escape and its reset stand side by side.
TEST(RenderLine, EmptyErrorValueStillColoured) {
  EXPECT_EQ(RenderLine(kTs, Level::Error, "", std::vector<Field>{{"error", ""}}),
            kTime + " \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m\x1b[0m\n");
}

TEST(AppendValue, BareOrQuotedWithEscapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"abc123", "abc123"},
      {"!#$%&'()*+,-./:;<=>?@[]^_`{|}~", "!#$%&'()*+,-./:;<=>?@[]^_`{|}~"},
      {"has space", "\"has space\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable beyond ASCII: as is
      {"\xc2\x85", "\"\\u0085\""},                   // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                   // no-break space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},       // language tag, a format character
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji, printable
      {"bad\xff", "\"bad\xef\xbf\xbd\""},            // invalid byte
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // truncated sequence
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},  // overlong form
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    consolelog::AppendValue(out, c.in);
    // PrintToString makes control and invalid bytes readable in a failure message.
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
