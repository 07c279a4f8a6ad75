#include "errors/errors.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace errors {

Error Wrap(std::string_view format, const Error& cause) {
  std::string out;
  const auto at = format.find("%w");
  if (at == std::string_view::npos) {
    out.reserve(format.size() + 2 + cause.Text().size());
    out.append(format).append(": ").append(cause.Text());
    return Error(std::move(out), cause.Errno());
  }
  out.reserve(format.size() - 2 + cause.Text().size());
  out.append(format.substr(0, at)).append(cause.Text()).append(format.substr(at + 2));
  return Error(std::move(out), cause.Errno());
}

std::string Describe(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void Misuse(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // Nothing more can be done about a failed write on the way to abort.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace errors
