/*
 * Checks how error text is built and how an errno number stays with it: Wrap puts a cause into a
 * format, Describe words an errno, and FromErrno gives an error carrying both, which Wrap passes
 * on.
 */
#include "errors/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Without %w the cause is appended after a colon and a space; an empty cause still replaces the
// placeholder.
TEST(Wrap, PutsCauseInPlaceOfPercentW) {
  struct Case {
    const char* format;
    const char* cause;
    const char* want;
  };
  const Case cases[] = {
      {"reading Current A: %w", "serial: timeout", "reading Current A: serial: timeout"},
      {"connecting modbus client: %w", "no such file or directory",
       "connecting modbus client: no such file or directory"},
      {"%w (while polling)", "x", "x (while polling)"},
      {"no placeholder", "cause", "no placeholder: cause"},
      {"empty cause: %w", "", "empty cause: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errors::Wrap(c.format, errors::Error(c.cause)).Text(), c.want) << c.format;
  }
}

TEST(Describe, LowerCasesTheCLibraryText) {
  EXPECT_EQ(errors::Describe(ENOENT), "no such file or directory");
  EXPECT_EQ(errors::Describe(EACCES), "permission denied");
  // This is glibc's wording; other C libraries may word EIO differently.
  EXPECT_EQ(errors::Describe(EIO), "input/output error");
  EXPECT_EQ(errors::Describe(EADDRINUSE), "address already in use");
}

TEST(Errno, TravelsWithTheErrorThroughWrapping) {
  const errors::Error cause = errors::FromErrno(EMFILE);
  EXPECT_EQ(cause.Errno(), EMFILE);
  const errors::Error wrapped = errors::Wrap("accept tcp [::]:9555: accept4: %w", cause);
  EXPECT_EQ(wrapped.Text(), "accept tcp [::]:9555: accept4: too many open files");
  EXPECT_EQ(wrapped.Errno(), EMFILE);
  // An error made from text alone has number 0.
  EXPECT_EQ(errors::Wrap("reading Current A: %w", errors::Error("serial: timeout")).Errno(), 0);
}

}  // namespace
