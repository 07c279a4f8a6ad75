// The server's own output: the JSON server logger and the plain connection error log. Both
// write to the server's output (standard output), each entry with one write call.
#pragma once

#include <ctime>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace httpserver {

enum class LogLevel { Debug = 1, Info, Warn, Error, Off };

// Whether a terminal-attributes query (TCGETS) on fd succeeds.
bool IsTerminal(int fd);

// ESC "[" code "m" text ESC "[0m"; codes 31 red, 32 green, 33 yellow, 34 blue.
std::string Colour(std::string_view text, int code);

// Writes all of text, in one write call unless the kernel takes less; a reader that has gone
// from a pipe ends the process, as for every line of the process (consolelog::WriteAll).
void WriteOut(int fd, std::string_view text);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped: "2024-03-07T14:05:09.5+01:00",
// "2024-03-07T13:05:09Z". The zone comes from local.tm_gmtoff.
std::string FormatTime(const std::tm& local, long nanoseconds);

// FormatTime of the current time in the local time zone.
std::string LocalTimeNow();

// Appends text as a JSON string: quotes, backslashes and control characters as escapes
// (\n, \t, ..., \u001b), bytes that are not UTF-8 as \ufffd. The result holds no line feed.
void AppendJSONString(std::string& out, std::string_view text);

// One server logger entry, line feed included. The message is escaped; the other values are
// written as they are.
std::string FormatEntry(std::string_view time, std::string_view level, std::string_view prefix,
                        std::string_view file, unsigned line, std::string_view message);

class Logger {
 public:
  explicit Logger(std::string prefix, int fd = 1);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Points the logger at fd and decides colour anew. Only before serving starts.
  void SetOutput(int fd);
  int Output() const { return fd_; }
  bool Coloured() const { return colour_; }
  const std::string& Prefix() const { return prefix_; }

  // An entry without a level ("-"), written whatever the threshold.
  void Print(std::string_view message,
             std::source_location where = std::source_location::current()) const;
  void Debug(std::string_view message,
             std::source_location where = std::source_location::current()) const;
  void Info(std::string_view message,
            std::source_location where = std::source_location::current()) const;
  void Warn(std::string_view message,
            std::source_location where = std::source_location::current()) const;
  void Error(std::string_view message,
             std::source_location where = std::source_location::current()) const;

 private:
  void Log(LogLevel level, std::string_view message, const std::source_location& where) const;
  void Emit(std::string_view level, std::string_view message,
            const std::source_location& where) const;

  std::string prefix_;
  int fd_;
  bool colour_ = false;
  LogLevel threshold_ = LogLevel::Error;
  mutable std::mutex mu_;
};

// The HTTP layer's log of connection-level problems: "<prefix>: <message>\n".
class ConnErrorLog {
 public:
  ConnErrorLog(std::string prefix, int fd = 1) : prefix_(std::move(prefix)), fd_(fd) {}
  ConnErrorLog(const ConnErrorLog&) = delete;
  ConnErrorLog& operator=(const ConnErrorLog&) = delete;

  void SetOutput(int fd) { fd_ = fd; }
  void Write(std::string_view message) const;

 private:
  std::string prefix_;
  int fd_;
  mutable std::mutex mu_;
};

}  // namespace httpserver
