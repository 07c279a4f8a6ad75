// Where this thread's last exception was thrown, kept by the program's __cxa_throw while a
// ThrowSites is alive on the thread.
#pragma once

namespace consolelog::detail {

inline constexpr int kMaxFrames = 64;

struct ThrowSite {
  int recording = 0;             // ThrowSites alive on this thread
  const void* object = nullptr;  // the exception the frames were taken for
  int depth = 0;
  void* frames[kMaxFrames] = {};  // frames[0] is __cxa_throw's own
};

extern constinit thread_local ThrowSite t_throw_site;

}  // namespace consolelog::detail
