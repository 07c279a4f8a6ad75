// How many more connections the process may accept before it eats into the descriptors the
// rest of it needs.
#pragma once

#include <cstddef>

namespace httpserver::detail {

// Descriptors accepting must leave free: the meter links reopen their ports and the
// collectors read /proc with them.
inline constexpr std::size_t kReservedDescriptors = 32;

// The reserve under a limit: a small limit keeps an eighth, so that a limit of 40 still leaves
// room for connections beside the loops' own descriptors.
std::size_t ReservedDescriptors(std::size_t limit);

// How the open descriptors are counted: from the size of the "fd" directory, one call that
// newer kernels answer, or (older ones give size 0) from its listing, which costs some 0.5 µs
// a descriptor: 8 ms with 15,000 connections open, too dear for every accepting turn.
enum class Counting { Size, Listing };

class DescriptorRoom {
 public:
  // Reads the process's descriptor limit afresh at every Now: one call, and a limit raised
  // while serving makes room at once.
  DescriptorRoom();
  explicit DescriptorRoom(Counting counting);
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;
  ~DescriptorRoom();

  // Descriptors that may still be taken before only the reserve is left, with so many
  // connections open now; very many when the limit is unknown or there is none. Where only a
  // listing counts, the count is the last listing's other descriptors plus the connections,
  // listed afresh once that comes near the reserve. Only one thread asks.
  std::size_t Now(std::size_t connections);

 private:
  std::size_t RoomFor(std::size_t open) const;
  void ReadLimit();

  Counting counting_;
  std::size_t limit_ = 0;   // 0: no limit
  int fds_ = -1;            // the process's "fd" directory
  std::size_t others_ = 0;  // descriptors not of connections at the last listing
  bool listed_ = false;
};

// Whether the epoll sets have room for one more descriptor: the watches are shared by every
// process of the user, and Asio keeps its record of a descriptor it could not register until
// the loop ends. Registering in a set of its own, and at once removing it, tells before the
// descriptor is handed over.
class WatchProbe {
 public:
  // The set is made at once: the error number of epoll_create1 when it could not be.
  WatchProbe();
  WatchProbe(const WatchProbe&) = delete;
  WatchProbe& operator=(const WatchProbe&) = delete;
  ~WatchProbe();

  int CreateErrno() const { return create_errno_; }
  // ENOSPC (the user's watches are used up) or ENOMEM when fd would not fit; else 0.
  int Room(int fd) const;

 private:
  int epoll_ = -1;
  int create_errno_ = 0;
};

}  // namespace httpserver::detail
