// The process logger: every event becomes one coloured console line on standard output.
#pragma once

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.hpp"

namespace consolelog {

enum class Level { Trace, Debug, Info, Warn, Error, Fatal, Panic, None };

struct Field {
  std::string name;
  std::string value;
};

class Logger;

// One event under construction; sending it writes the line. Send or Msg at most once.
class Event {
 public:
  // Adds the field "error" with the error's text; an absent error adds nothing.
  Event& Err(const errors::Error& err);
  Event& Err(const std::optional<errors::Error>& err);
  Event& Str(std::string_view name, std::string_view value);

  // Sends with a message; an empty message counts as none.
  void Msg(std::string_view message);
  void Send() { Msg({}); }

 private:
  friend class Logger;
  Event(int fd, Level level) : fd_(fd), level_(level) {}
  int fd_;
  Level level_;
  std::vector<Field> fields_;
};

// Cheap to copy; a copy writes exactly as the original, to the same descriptor.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  Event Trace() const { return {fd_, Level::Trace}; }
  Event Debug() const { return {fd_, Level::Debug}; }
  Event Info() const { return {fd_, Level::Info}; }
  Event Warn() const { return {fd_, Level::Warn}; }
  Event Error() const { return {fd_, Level::Error}; }
  // Sending ends the process with exit status 1 after the line.
  Event Fatal() const { return {fd_, Level::Fatal}; }
  // Sending ends the process abnormally (exit status 2) with a stack trace on standard error.
  Event Panic() const { return {fd_, Level::Panic}; }
  // An event without a level, labelled "???".
  Event Log() const { return {fd_, Level::None}; }

 private:
  int fd_;
};

// The process logger, writing to standard output.
Logger New();

// RFC 5322 date-time with numeric zone in local time (TZ, else /etc/localtime, else UTC),
// English names whatever the locale: "Tue, 07 Mar 2023 14:05:09 +0100".
std::string FormatTimestamp(std::time_t t);

// The whole console line, line feed included. Fields are taken in the order given here and
// written "error" first, then by name.
std::string RenderLine(std::string_view timestamp, Level level, std::string_view message,
                       std::span<const Field> fields);

// Appends a field value: bare when every byte is printable ASCII other than '"' and '\\',
// otherwise quoted with escapes. Invalid UTF-8 shows as U+FFFD.
void AppendValue(std::string& out, std::string_view value);

// Writes all of line to fd in one write call, one writer at a time across the process.
// A broken pipe ends the process (see WriteAll); any other failure is reported on standard error.
void WriteLine(int fd, std::string_view line);

}  // namespace consolelog
