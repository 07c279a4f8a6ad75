/*
 * Writes data to a descriptor in full, with a broken pipe ending the process, and separately
 * renders the calling thread's stack as text.
 */
#include "consolelog/output.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

namespace consolelog {
namespace {

// The default action comes first, then unblocking, so that the raised signal can end the process.
// Should raise return, _exit gives 128 + 13 = 141 on Linux.
[[noreturn]] void DieOfBrokenPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

}  // namespace

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) DieOfBrokenPipe();
      return errno;
    }
    // After 3 of 10 bytes, the next round offers the last 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string StackTrace(std::size_t limit) {
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  std::string out = "thread " + std::to_string(::syscall(SYS_gettid)) + " [running]:\n";
  // One free releases the whole array; when it is null, frames show as "?".
  const std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, depth),
                                                           &std::free);
  for (int i = 0; i < depth && out.size() < limit; ++i) {
    out.append("  ").append(names ? names.get()[i] : "?").push_back('\n');
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace consolelog
