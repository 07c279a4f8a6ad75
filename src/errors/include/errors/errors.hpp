// An error is a text. Operations that can fail return Result<T>; outer operations add their
// context by wrapping, which gives "context: cause".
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

  const std::string& Text() const noexcept { return text_; }
  bool operator==(const Error&) const = default;

 private:
  std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

// Status of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Puts the cause's text in place of the "%w" in format ("reading Current A: %w").
// A format without "%w" gets ": cause" appended.
Error Wrap(std::string_view format, const Error& cause);

// The C library's description of an error number with its first letter in lower case:
// "no such file or directory", "permission denied", "address already in use".
std::string Describe(int errnum);

// Error carrying Describe(errnum).
inline Error FromErrno(int errnum) { return Error(Describe(errnum)); }

}  // namespace errors
