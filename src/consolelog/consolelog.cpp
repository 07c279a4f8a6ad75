#include "consolelog/consolelog.hpp"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace consolelog {
namespace {

// Lines from all threads and all copies of the logger reach the descriptor one at a time.
std::mutex& WriteMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

[[noreturn]] void DieOfBrokenPipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);
}

// Returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void WriteStderr(std::string_view text) {
  if (WriteAll(STDERR_FILENO, text) == EPIPE) DieOfBrokenPipe();
}

void ReportWriteFailure(int err) {
  std::string text = "consolelog: cannot write log event to standard output: ";
  text.append(errors::Describe(err)).push_back('\n');
  WriteStderr(text);
}

[[noreturn]] void Panic(std::string_view message) {
  std::string head = "panic: ";
  head.append(message).append("\n\n");
  head.append("thread ").append(std::to_string(::syscall(SYS_gettid))).append(" [running]:\n");
  WriteStderr(head);
  void* frames[64];
  const int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  _exit(2);
}

}  // namespace

void WriteLine(int fd, std::string_view line) {
  int err;
  {
    std::lock_guard lock(WriteMutex());
    err = WriteAll(fd, line);
  }
  if (err == EPIPE) DieOfBrokenPipe();
  if (err != 0) ReportWriteFailure(err);
}

Event& Event::Err(const errors::Error& err) {
  return Str("error", err.Text());
}

Event& Event::Err(const std::optional<errors::Error>& err) {
  return err ? Err(*err) : *this;
}

Event& Event::Str(std::string_view name, std::string_view value) {
  for (Field& f : fields_) {
    if (f.name == name) {
      f.value = value;
      return *this;
    }
  }
  fields_.push_back({std::string(name), std::string(value)});
  return *this;
}

void Event::Msg(std::string_view message) {
  const std::string line =
      RenderLine(FormatTimestamp(std::time(nullptr)), level_, message, fields_);
  WriteLine(fd_, line);
  if (level_ == Level::Fatal) _exit(1);
  if (level_ == Level::Panic) Panic(message);
}

Logger New() {
  tzset();  // localtime_r is not required to read TZ itself
  return Logger(STDOUT_FILENO);
}

}  // namespace consolelog
