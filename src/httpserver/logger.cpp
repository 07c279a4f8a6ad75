/*
 * Formats log entries as one JSON object a line, and connection errors as plain prefixed lines,
 * and writes them to a descriptor. The level methods pass through Log, which applies the threshold
 * and picks the level's name and colour, while Print goes straight to Emit and so is never
 * filtered. Emit and ConnErrorLog::Write build the whole line first and hold the mutex just for
 * the output.
 */
#include "logger.hpp"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <ctime>

#include "consolelog/output.hpp"
#include "text/calendar.hpp"
#include "text/digits.hpp"
#include "text/utf8.hpp"

namespace httpserver {

bool IsTerminal(int fd) {
  termios attrs{};
  // The request succeeds on terminals alone; a regular file or a pipe fails it.
  return ::ioctl(fd, TCGETS, &attrs) == 0;
}

std::string Colour(std::string_view text, int code) {
  std::string out = "\x1b[";
  out.append(std::to_string(code)).append("m").append(text).append("\x1b[0m");
  return out;
}

void WriteOut(int fd, std::string_view text) {
  // Only a broken pipe has a consequence, and WriteAll carries it out.
  [[maybe_unused]] const int err = consolelog::WriteAll(fd, text);
}

namespace {

std::string_view BaseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string FormatTime(const std::tm& local, long nanoseconds) {
  std::string out;
  out.reserve(40);
  text::AppendNumericDate(out, local, '-');
  out.push_back('T');
  text::AppendTimeOfDay(out, local);
  // Padding to nine digits keeps the leading zeros before the trailing ones are cut: 120000000
  // gives ".12" and 5000 gives ".000005". A zero fraction is left out, point included.
  if (nanoseconds > 0) {
    std::string fraction;
    text::AppendPadded(fraction, nanoseconds, 9);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.push_back('.');
    out.append(fraction);
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  // The sign is taken off first so that division and remainder work on a positive number: -12600 s
  // is 210 minutes and prints "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out.push_back(offset < 0 ? '-' : '+');
  text::AppendPadded(out, minutes / 60, 2);
  out.push_back(':');
  text::AppendPadded(out, minutes % 60, 2);
  return out;
}

std::string LocalTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  ::localtime_r(&now.tv_sec, &local);
  return FormatTime(local, now.tv_nsec);
}

void AppendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const char c = text[0];
    const auto byte = static_cast<unsigned char>(c);
    std::size_t len = 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          text::AppendHex(out.append("\\u"), byte, 4);
        } else if ((len = text::DecodeUtf8(text, 0).length) == 0) {
          out.append("\\ufffd");
          // A length of 0 means the bytes do not decode. One byte is replaced and skipped, so that
          // the loop moves on and decoding starts afresh at the next byte.
          len = 1;
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
}

// Only message is escaped. The other texts go in as they are, so they must hold no quotes or
// backslashes. The line number is written as a string.
std::string FormatEntry(std::string_view time, std::string_view level, std::string_view prefix,
                        std::string_view file, unsigned line, std::string_view message) {
  std::string out;
  out.reserve(96 + message.size());
  out.append(R"({"time":")").append(time);
  out.append(R"(","level":")").append(level);
  out.append(R"(","prefix":")").append(prefix);
  out.append(R"(","file":")").append(file);
  out.append(R"(","line":")").append(std::to_string(line));
  out.append(R"(","message":)");
  AppendJSONString(out, message);
  out.append("}\n");
  return out;
}

Logger::Logger(std::string prefix, int fd) : prefix_(std::move(prefix)), fd_(fd) {
  SetOutput(fd);
}

void Logger::SetOutput(int fd) {
  fd_ = fd;
  // Checked here once instead of at every entry, so a change of descriptor must come through this
  // method to keep the colour in step.
  colour_ = IsTerminal(fd);
}

void Logger::Print(std::string_view message, std::source_location where) const {
  Emit("-", message, where);
}
void Logger::Debug(std::string_view message, std::source_location where) const {
  Log(LogLevel::Debug, message, where);
}
void Logger::Info(std::string_view message, std::source_location where) const {
  Log(LogLevel::Info, message, where);
}
void Logger::Warn(std::string_view message, std::source_location where) const {
  Log(LogLevel::Warn, message, where);
}
void Logger::Error(std::string_view message, std::source_location where) const {
  Log(LogLevel::Error, message, where);
}

void Logger::Log(LogLevel level, std::string_view message,
                 const std::source_location& where) const {
  if (level < threshold_ || level >= LogLevel::Off) return;
  struct Name {
    std::string_view text;
    int colour;
  };
  static constexpr Name kNames[] = {{"DEBUG", 34}, {"INFO", 32}, {"WARN", 33}, {"ERROR", 31}};
  // Relies on the levels Debug to Error being numbered 1 to 4 in the table's order; the check
  // above turns away Off and beyond, which have no name here.
  const Name& name = kNames[static_cast<int>(level) - 1];
  if (colour_) {
    Emit(Colour(name.text, name.colour), message, where);
  } else {
    Emit(name.text, message, where);
  }
}

void Logger::Emit(std::string_view level, std::string_view message,
                  const std::source_location& where) const {
  // The time is taken before the lock, so entries of competing threads may appear slightly out of
  // time order.
  const std::string entry = FormatEntry(LocalTimeNow(), level, prefix_, BaseName(where.file_name()),
                                        where.line(), message);
  const std::lock_guard lock(mu_);
  WriteOut(fd_, entry);
}

void ConnErrorLog::Write(std::string_view message) const {
  std::string entry;
  // The 3 covers the colon, the blank and the line feed.
  entry.reserve(prefix_.size() + message.size() + 3);
  entry.append(prefix_).append(": ").append(message).push_back('\n');
  const std::lock_guard lock(mu_);
  WriteOut(fd_, entry);
}

}  // namespace httpserver
