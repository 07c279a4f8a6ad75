// How many more connections the process may accept before it eats into the descriptors the
// rest of it needs.
#pragma once

#include <cstddef>

namespace httpserver::detail {

// Descriptors accepting must leave free: the meter links reopen their ports and the
// collectors read /proc with them.
inline constexpr std::size_t kReservedDescriptors = 32;

class DescriptorRoom {
 public:
  // Takes the process's descriptor limit as it is now: the limit is set before serving starts.
  DescriptorRoom();
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;
  ~DescriptorRoom();

  // Descriptors that may still be taken before only the reserve is left; very many when the
  // limit is unknown or there is none.
  std::size_t Now() const;

 private:
  std::size_t Open() const;

  std::size_t limit_ = 0;  // 0: no limit
  int fds_ = -1;           // the process's "fd" directory, counted on every call
};

}  // namespace httpserver::detail
