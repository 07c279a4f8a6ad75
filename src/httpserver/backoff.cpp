/*
 * Computes how long to pause between failed accepts, words that pause for the log and tells which
 * failures deserve one. No state is kept here: the caller passes the previous delay back in.
 */
#include "backoff.hpp"

#include <cerrno>

namespace httpserver {

namespace {
constexpr std::chrono::milliseconds kFirstDelay{5};
constexpr std::chrono::milliseconds kMaxDelay{1000};
}  // namespace

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  if (previous <= std::chrono::milliseconds::zero()) return kFirstDelay;
  // The waits run 5, 10, 20 and so on to 640; the next doubling, 1280, is cut to 1000 and stays
  // there.
  return previous * 2 > kMaxDelay ? kMaxDelay : previous * 2;
}

std::string FormatDelay(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  // Only whole seconds use "s": 1000 gives "1s", 1500 gives "1500ms" and zero "0ms".
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

bool IsTemporaryAcceptError(int errnum) {
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN:
    case ETIMEDOUT:
    // Network errors already pending on the new connection; accept(2) says to retry.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace httpserver
