// The process logger: every event becomes one coloured console line on standard output.
#pragma once

#include <optional>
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

}  // namespace consolelog
