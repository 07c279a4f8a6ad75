/*
 * Puts the process policy into effect through the C library's signal, resource-limit and malloc
 * calls.
 */
#include "startup/startup.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>

namespace startup {

void RestoreDefaultSignals() {
  std::signal(SIGPIPE, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGTERM);
  // This changes the calling thread's mask only; threads created later inherit it.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  // Raising the soft limit as far as the hard one needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void SetProcessPolicy() {
  RestoreDefaultSignals();
  RaiseDescriptorLimit();
  ::mallopt(M_ARENA_MAX, 2);
}

void TrimFreedMemory() {
  ::malloc_trim(0);
}

}  // namespace startup
