/*
 * Drives the logger through real file descriptors and checks the bytes that arrive. An event is
 * begun by a level method, takes fields through Err or Str, and is written when Msg or Send ends
 * the chain. The death tests run their statement in a child process, because fatal, panic and
 * broken-pipe events end the process; the parent then judges the exit status, the child's standard
 * error and, where a memory file is used, the line left in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "consolelog/consolelog.hpp"
#include "support/capture.hpp"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

TEST(Logger, CopyWritesLikeTheOriginal) {
  support::MemoryFile f;
  const consolelog::Logger log(f.Fd());
  const consolelog::Logger copy = log;
  log.Info().Msg("starting");
  copy.Error().Err(errors::Error("reading Current B: serial: timeout")).Send();
  // An empty optional adds no error field: the third expected line goes straight from the label to
  // the message.
  copy.Error().Err(std::optional<errors::Error>{}).Msg("no error attached");
  const std::string got = f.Text();
  EXPECT_THAT(got, MatchesRegex("\x1b\\[90m[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                                "[0-9:]{8} [+-][0-9]{4}\x1b\\[0m \x1b\\[32mINF\x1b\\[0m starting\n"
                                ".*ERR.*error=.*\"reading Current B: serial: timeout\".*\n"
                                ".*ERR\x1b\\[0m\x1b\\[0m no error attached\n"));
}

TEST(Logger, ConcurrentSendersWriteWholeLines) {
  support::MemoryFile f;
  const consolelog::Logger log(f.Fd());
  constexpr int kThreads = 8, kLines = 500;
  const std::string payload(200, 'x');
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Info().Str("t", std::to_string(t)).Msg(payload);
    });
  }
  // Destroying the jthreads joins them, so all lines are in the file before it is read back.
  threads.clear();
  std::istringstream lines(f.Text());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const std::string tail = " \x1b[32mINF\x1b[0m " + payload + " \x1b[36mt=\x1b[0m";
    // Five bytes of colour start, 31 of timestamp and four of colour reset come before the tail;
    // the final 1 is the thread digit, 0 to 7. Interleaved writes would change a line's length or
    // shift the tail.
    ASSERT_EQ(line.size(), 5 + 31 + 4 + tail.size() + 1) << count;
    ASSERT_EQ(line.substr(5 + 31 + 4, tail.size()), tail) << count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, FailedWriteIsReportedOnStandardErrorAndLoggingGoesOn) {
  std::string err;
  {
    const support::StderrCapture capture;
    const consolelog::Logger bad(-1);
    bad.Info().Msg("lost");
    bad.Info().Msg("lost too");
    // Stored in a variable of the outer scope, as the capture object ends with this block.
    err = capture.Text();
  }
  EXPECT_EQ(err,
            "consolelog: cannot write log event to standard output: bad file descriptor\n"
            "consolelog: cannot write log event to standard output: bad file descriptor\n");
}

TEST(LoggerDeathTest, FatalExitsWithOneAfterTheLine) {
  support::MemoryFile f;
  EXPECT_EXIT(
      {
        consolelog::Logger(f.Fd()).Fatal().Err(errors::Error("listen tcp :9555: boom")).Send();
        consolelog::Logger(f.Fd()).Info().Msg("never");
      },
      testing::ExitedWithCode(1), "^$");
  EXPECT_THAT(f.Text(), MatchesRegex(".*FTL.*listen tcp :9555: boom.*\n"));
}

TEST(LoggerDeathTest, PanicWritesTraceAndExitsWithTwo) {
  support::MemoryFile f;
  EXPECT_EXIT(
      {
        consolelog::Logger(f.Fd()).Panic().Err(errors::Error("connecting modbus client: x")).Send();
        consolelog::Logger(f.Fd()).Info().Msg("never");
      },
      testing::ExitedWithCode(2), "^panic: \n\nthread [0-9]+ \\[running\\]:\n");
  const std::string got = f.Text();
  EXPECT_THAT(got, HasSubstr("PNC"));
  // One newline means that the second event was never written to the file.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
}

TEST(LoggerDeathTest, PanicMessageFollowsThePrefix) {
  support::MemoryFile f;
  EXPECT_EXIT(consolelog::Logger(f.Fd()).Panic().Msg("gone"), testing::ExitedWithCode(2),
              "^panic: gone\n\n");
}

// Whatever became of SIGPIPE after start-up, a reader that has gone ends the process.
TEST(LoggerDeathTest, BrokenPipeEndsTheProcessBySigpipeEvenWhenIgnoredOrBlocked) {
  for (const bool blocked : {false, true}) {
    // The child leaves with 3 or 4 if the pipe cannot be made or the write returns, so neither
    // case can pass for death by SIGPIPE.
    EXPECT_EXIT(
        {
          if (blocked) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
          } else {
            std::signal(SIGPIPE, SIG_IGN);
          }
          int fds[2];
          if (pipe(fds) != 0) _exit(3);
          close(fds[0]);
          consolelog::Logger(fds[1]).Info().Msg("nobody reads this");
          _exit(4);
        },
        testing::KilledBySignal(SIGPIPE), "")
        << (blocked ? "blocked" : "ignored");
  }
}

}  // namespace
