// Every thread's stack in one dump. The functions whose names the dump must show have external
// linkage and the binary exports its symbols, so that backtrace_symbols can name them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "consolelog/output.hpp"

namespace stacks_test {

// Cold, so that the compiler keeps the throw under the function's own name rather than in a
// split-off part that only the full symbol table names.
[[gnu::noinline, gnu::noclone, gnu::cold]] void ThrowFromRecognisableFrame() {
  asm volatile("");
  throw std::runtime_error("thrown where it is seen");
}

// Blocks in read until a byte comes; what read returned, and errno.
[[gnu::noinline, gnu::noclone]] std::pair<ssize_t, int> ReadInRecognisableFrame(int fd) {
  char byte = 0;
  const ssize_t n = ::read(fd, &byte, 1);
  const int err = errno;
  asm volatile("" ::: "memory");
  return {n, err};
}

// A recover step in small: the dump is made in the catch.
[[gnu::noinline, gnu::noclone]] std::string DumpOfAFailure(std::size_t limit) {
  const consolelog::ThrowSites throw_sites;
  try {
    ThrowFromRecognisableFrame();
  } catch (...) {
    return consolelog::AllStacks(limit);
  }
  return {};
}

}  // namespace stacks_test

namespace {

using stacks_test::DumpOfAFailure;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// ThreadSanitizer holds a signal for a thread inside read until the read returns.
#if defined(__SANITIZE_THREAD__)
constexpr bool kSignalWaitsForRead = true;
#else
constexpr bool kSignalWaitsForRead = false;
#endif

pid_t ThisThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The block of one thread: from its heading up to the next thread's.
std::string BlockOf(const std::string& dump, pid_t tid) {
  const std::string heading = "thread " + std::to_string(tid) + " [";
  auto at = dump.rfind(heading, 0) == 0 ? 0 : dump.find("\n" + heading);
  if (at == std::string::npos) return {};
  if (at != 0) ++at;
  const auto end = dump.find("\nthread ", at + 1);
  return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A thread blocked in read on a pipe, which the test ends by writing one byte.
class Reader {
 public:
  Reader() {
    EXPECT_EQ(::pipe(fds_), 0);
    std::promise<pid_t> started;
    auto tid = started.get_future();
    thread_ = std::thread([this, &started] {
      started.set_value(ThisThread());
      result_ = stacks_test::ReadInRecognisableFrame(fds_[0]);
    });
    tid_ = tid.get();
    // Into the read: its state in /proc says it sleeps.
    for (int i = 0; i < 500 && !Sleeping(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~Reader() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  pid_t Tid() const { return tid_; }
  // Writes the byte it waits for; what its read returned.
  std::pair<ssize_t, int> Finish() {
    EXPECT_EQ(::write(fds_[1], "x", 1), 1);
    thread_.join();
    return result_;
  }

 private:
  bool Sleeping() const {
    std::FILE* f = std::fopen(("/proc/self/task/" + std::to_string(tid_) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    const auto end = stat.rfind(") ");
    return end != std::string::npos && stat.compare(end + 2, 1, "S") == 0;
  }

  int fds_[2] = {-1, -1};
  std::thread thread_;
  pid_t tid_ = 0;
  std::pair<ssize_t, int> result_{-1, 0};
};

// A thread with every signal blocked, as an emulator's or a sanitizer's own threads are.
class Deaf {
 public:
  Deaf() {
    std::promise<pid_t> started;
    auto tid = started.get_future();
    thread_ = std::thread([this, &started] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      started.set_value(ThisThread());
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return done_; });
    });
    tid_ = tid.get();
  }
  ~Deaf() {
    {
      const std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  pid_t Tid() const { return tid_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
  pid_t tid_ = 0;
};

TEST(AllStacks, ShowsTheFailingThreadAtItsThrowAndEveryOtherAsItStands) {
  Reader reader;
  Deaf deaf;
  const std::string dump = DumpOfAFailure(64 * 1024);

  EXPECT_THAT(dump, StartsWith("thread " + std::to_string(ThisThread()) + " [running]:\n"));
  const std::string failing = BlockOf(dump, ThisThread());
  EXPECT_THAT(failing, HasSubstr("ThrowFromRecognisableFrame")) << dump;
  EXPECT_THAT(failing, Not(HasSubstr("AllStacks"))) << "the catch's frames, not the throw's";

  const std::string reading = BlockOf(dump, reader.Tid());
  if (kSignalWaitsForRead) {
    EXPECT_THAT(reading, StartsWith("thread " + std::to_string(reader.Tid()) + " [")) << dump;
  } else {
    EXPECT_THAT(reading, StartsWith("thread " + std::to_string(reader.Tid()) + " [interrupted]:\n"))
        << dump;
    EXPECT_THAT(reading, HasSubstr("ReadInRecognisableFrame")) << dump;
  }
  EXPECT_EQ(BlockOf(dump, deaf.Tid()), "thread " + std::to_string(deaf.Tid()) + " [no answer]:\n");

  // The read was restarted: it returns the byte written after the dump, not EINTR.
  EXPECT_EQ(reader.Finish(), std::make_pair(ssize_t{1}, 0));
}

TEST(AllStacks, IsCutWhereTheBufferIsFull) {
  Reader reader;
  for (const std::size_t limit : {std::size_t{40}, std::size_t{300}, std::size_t{4096}}) {
    const std::string dump = DumpOfAFailure(limit);
    EXPECT_LE(dump.size(), limit);
    EXPECT_THAT(dump, StartsWith("thread ")) << limit;
    if (limit < 4096) {
      EXPECT_EQ(dump.size(), limit);
    }
  }
  reader.Finish();
}

// An exception this thread did not throw under ThrowSites (here one thrown on another thread and
// rethrown) shows the frames of the catch, never those of an earlier throw.
TEST(AllStacks, ShowsNoStaleThrowSite) {
  std::exception_ptr elsewhere;
  std::thread([&] {
    try {
      throw std::logic_error("thrown on another thread");
    } catch (...) {
      elsewhere = std::current_exception();
    }
  }).join();
  const consolelog::ThrowSites throw_sites;
  try {
    stacks_test::ThrowFromRecognisableFrame();
  } catch (...) {
  }
  std::string dump;
  try {
    std::rethrow_exception(elsewhere);
  } catch (...) {
    dump = consolelog::AllStacks(64 * 1024);
  }
  EXPECT_THAT(BlockOf(dump, ThisThread()), Not(HasSubstr("ThrowFromRecognisableFrame"))) << dump;
}

}  // namespace
