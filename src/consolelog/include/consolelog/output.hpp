// Writing to the process's own output, and the stack dump written there when the process must
// say where a thread was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace consolelog {

// Writes all of data to fd, going on after short writes and interruptions. Returns 0, or the
// error number of the write that failed.
//
// The broken-pipe rule of the whole process: once the reader of standard output or standard
// error has gone, the process ends by SIGPIPE, whose default action start-up restores. Should the
// signal be ignored or blocked all the same, a write failing with EPIPE ends the process here,
// by SIGPIPE or, failing that, with status 128 + SIGPIPE. Sockets do not come here: they send with
// MSG_NOSIGNAL and a gone peer ends only its connection.
int WriteAll(int fd, std::string_view data);

// The calling thread's stack: "thread <id> [running]:", then "  <frame>" a line; cut off at
// limit bytes.
std::string StackTrace(std::size_t limit);

// While one is alive on a thread, each exception thrown on that thread keeps the frames it was
// thrown from, for AllStacks. Elsewhere a throw costs nothing more.
class ThrowSites {
 public:
  ThrowSites();
  ~ThrowSites();
  ThrowSites(const ThrowSites&) = delete;
  ThrowSites& operator=(const ThrowSites&) = delete;
};

// Every thread's stack, cut off at limit bytes. First the calling thread's, as StackTrace
// writes it; inside a catch block under ThrowSites, its frames are those where the exception
// being handled was thrown. Then, after a blank line each, every other thread's as it stands,
// "thread <id> [interrupted]:" and its frames, taken by that thread in a signal handler
// (SA_RESTART; the thread goes on once it has recorded them), or "thread <id> [no answer]:"
// for one that did not answer in time (one blocking the signal).
std::string AllStacks(std::size_t limit);

}  // namespace consolelog
