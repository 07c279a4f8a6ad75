#include "consolelog/consolelog.hpp"

#include <unistd.h>

#include <mutex>

#include "consolelog/output.hpp"
#include "render.hpp"
#include "timestamp.hpp"

namespace consolelog {
namespace {

constexpr std::size_t kPanicStackSize = 64 * 1024;

// Lines from all threads and all copies of the logger reach the descriptor one at a time.
std::mutex& WriteMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Where standard error itself fails there is nowhere left to say so.
void WriteStderr(std::string_view text) {
  [[maybe_unused]] const int err = WriteAll(STDERR_FILENO, text);
}

void ReportWriteFailure(int err) {
  std::string text = "consolelog: cannot write log event to standard output: ";
  text.append(errors::Describe(err)).push_back('\n');
  WriteStderr(text);
}

[[noreturn]] void Panic(std::string_view message) {
  std::string head = "panic: ";
  head.append(message).append("\n\n");
  WriteStderr(head + StackTrace(kPanicStackSize));
  _exit(2);
}

// All of line in one write call, one writer at a time across the process. A broken pipe ends
// the process (see WriteAll); any other failure is reported on standard error.
void WriteLine(int fd, std::string_view line) {
  int err;
  {
    std::lock_guard lock(WriteMutex());
    err = WriteAll(fd, line);
  }
  if (err != 0) ReportWriteFailure(err);
}

}  // namespace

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
