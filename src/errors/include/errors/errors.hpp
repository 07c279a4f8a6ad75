// An error is a text. Operations that can fail return Result<T>; outer operations add their
// context by wrapping, which gives "context: cause". An error may also carry the error number
// of the system call that made it, for code that must decide on the cause; wrapping keeps it.
//
// A failure that only a programming error can cause (a family registered twice, a wrong number
// of label values, a counter decreased) is no error to return: the caller calls Misuse, which
// ends the process abnormally so that the fault shows at once and where it was made.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace errors {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum) {}

  const std::string& Text() const noexcept { return text_; }
  // The system call's error number, or 0 when the error did not come from one.
  int Errno() const noexcept { return errnum_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  int errnum_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

// Status of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Puts the cause's text in place of the "%w" in format ("reading Current A: %w").
// A format without "%w" gets ": cause" appended. The cause's error number is kept.
Error Wrap(std::string_view format, const Error& cause);

// The C library's description of an error number with its first letter in lower case:
// "no such file or directory", "permission denied", "address already in use".
std::string Describe(int errnum);

// Writes text and a line feed to standard error in one write and aborts.
[[noreturn]] void Misuse(std::string_view text);

// Error carrying Describe(errnum).
inline Error FromErrno(int errnum) {
  return Error(Describe(errnum), errnum);
}

}  // namespace errors
