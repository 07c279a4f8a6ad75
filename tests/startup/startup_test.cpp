#include "startup/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace {

struct Inherited {
  const char* what;
  int signal;
  bool blocked;  // else ignored
};

// Whatever the parent left ignored or blocked, the signal ends the process after start-up.
TEST(RestoreDefaultSignalsDeathTest, UndoesWhatWasInherited) {
  const Inherited cases[] = {
      {"SIGTERM ignored", SIGTERM, false},
      {"SIGPIPE ignored", SIGPIPE, false},
      {"SIGTERM blocked", SIGTERM, true},
      {"SIGPIPE blocked", SIGPIPE, true},
  };
  for (const Inherited& c : cases) {
    EXPECT_EXIT(
        {
          if (c.blocked) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, c.signal);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
          } else {
            std::signal(c.signal, SIG_IGN);
          }
          startup::RestoreDefaultSignals();
          raise(c.signal);
          _exit(0);
        },
        testing::KilledBySignal(c.signal), "")
        << c.what;
  }
}

// A parent's low soft limit would cap the idle connections the server can hold.
TEST(RaiseDescriptorLimitDeathTest, LiftsTheSoftLimitToTheHardOne) {
  EXPECT_EXIT(
      {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 256) _exit(3);
        limit.rlim_cur = 64;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
        startup::RaiseDescriptorLimit();
        rlimit after{};
        getrlimit(RLIMIT_NOFILE, &after);
        _exit(after.rlim_cur == limit.rlim_max ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
