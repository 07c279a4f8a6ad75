#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "consolelog/consolelog.hpp"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct TempFile {
  TempFile() {
    char name[] = "/tmp/consolelog_testXXXXXX";
    fd = mkstemp(name);
    path = name;
  }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
  std::string Contents() const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int fd;
  std::string path;
};

TEST(Logger, CopyWritesLikeTheOriginal) {
  TempFile f;
  const consolelog::Logger log(f.fd);
  const consolelog::Logger copy = log;
  log.Info().Msg("starting");
  copy.Error().Err(errors::Error("reading Current B: serial: timeout")).Send();
  copy.Error().Err(std::optional<errors::Error>{}).Msg("no error attached");
  const std::string got = f.Contents();
  EXPECT_THAT(got, MatchesRegex("\x1b\\[90m[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                                "[0-9:]{8} [+-][0-9]{4}\x1b\\[0m \x1b\\[32mINF\x1b\\[0m starting\n"
                                ".*ERR.*error=.*\"reading Current B: serial: timeout\".*\n"
                                ".*ERR\x1b\\[0m\x1b\\[0m no error attached\n"));
}

TEST(Logger, ConcurrentSendersWriteWholeLines) {
  TempFile f;
  const consolelog::Logger log(f.fd);
  constexpr int kThreads = 8, kLines = 500;
  const std::string payload(200, 'x');
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Info().Str("t", std::to_string(t)).Msg(payload);
    });
  }
  threads.clear();
  std::istringstream lines(f.Contents());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const std::string tail = " \x1b[32mINF\x1b[0m " + payload + " \x1b[36mt=\x1b[0m";
    ASSERT_EQ(line.size(), 5 + 31 + 4 + tail.size() + 1) << count;
    ASSERT_EQ(line.substr(5 + 31 + 4, tail.size()), tail) << count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(Logger, FailedWriteIsReportedOnStandardErrorAndLoggingGoesOn) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  const consolelog::Logger bad(-1);
  bad.Info().Msg("lost");
  bad.Info().Msg("lost too");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fds[1]);
  const std::string err = ReadAll(fds[0]);
  close(fds[0]);
  EXPECT_EQ(err,
            "consolelog: cannot write log event to standard output: bad file descriptor\n"
            "consolelog: cannot write log event to standard output: bad file descriptor\n");
}

TEST(LoggerDeathTest, FatalExitsWithOneAfterTheLine) {
  TempFile f;
  EXPECT_EXIT(
      {
        consolelog::Logger(f.fd).Fatal().Err(errors::Error("listen tcp :9555: boom")).Send();
        consolelog::Logger(f.fd).Info().Msg("never");
      },
      testing::ExitedWithCode(1), "^$");
  EXPECT_THAT(f.Contents(), MatchesRegex(".*FTL.*listen tcp :9555: boom.*\n"));
}

TEST(LoggerDeathTest, PanicWritesTraceAndExitsWithTwo) {
  TempFile f;
  EXPECT_EXIT(
      {
        consolelog::Logger(f.fd).Panic().Err(errors::Error("connecting modbus client: x")).Send();
        consolelog::Logger(f.fd).Info().Msg("never");
      },
      testing::ExitedWithCode(2), "^panic: \n\nthread [0-9]+ \\[running\\]:\n");
  const std::string got = f.Contents();
  EXPECT_THAT(got, HasSubstr("PNC"));
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
}

TEST(LoggerDeathTest, PanicMessageFollowsThePrefix) {
  TempFile f;
  EXPECT_EXIT(consolelog::Logger(f.fd).Panic().Msg("gone"), testing::ExitedWithCode(2),
              "^panic: gone\n\n");
}

TEST(LoggerDeathTest, BrokenPipeEndsTheProcessBySigpipeEvenWhenIgnored) {
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) _exit(3);
        close(fds[0]);
        consolelog::Logger(fds[1]).Info().Msg("nobody reads this");
        _exit(4);
      },
      testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
