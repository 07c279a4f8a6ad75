#include "fault_shim.hpp"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> fail_add{0};
std::atomic<int> fail_adds{0};
std::atomic<int> fail_keepidle{0};
std::atomic<int> fail_create{0};
std::atomic<int> create_calls{0};

// The definition after ours: a sanitizer's interceptor or the C library's.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace fault {

void FailNextEpollAdd(int errnum) {
  fail_add = errnum;
}
void FailEpollAdds(int errnum) {
  fail_adds = errnum;
}
void FailNextKeepIdle(int errnum) {
  fail_keepidle = errnum;
}
void FailEpollCreate(int errnum) {
  create_calls = 0;
  fail_create = errnum;
}
int EpollCreateCalls() {
  return create_calls;
}
void Reset() {
  fail_add = 0;
  fail_adds = 0;
  fail_keepidle = 0;
  fail_create = 0;
  create_calls = 0;
}

}  // namespace fault

extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
  if (op == EPOLL_CTL_ADD) {
    if (const int errnum = fail_add.exchange(0); errnum != 0) {
      errno = errnum;
      return -1;
    }
    if (const int errnum = fail_adds.load(); errnum != 0) {
      errno = errnum;
      return -1;
    }
  }
  static const auto next = Next<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
  return next(epfd, op, fd, event);
}

extern "C" int epoll_create1(int flags) {
  if (const int errnum = fail_create.load(); errnum != 0) {
    ++create_calls;
    errno = errnum;
    return -1;
  }
  static const auto next = Next<int (*)(int)>("epoll_create1");
  return next(flags);
}

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  if (level == IPPROTO_TCP && name == TCP_KEEPIDLE) {
    if (const int errnum = fail_keepidle.exchange(0); errnum != 0) {
      errno = errnum;
      return -1;
    }
  }
  static const auto next = Next<int (*)(int, int, int, const void*, socklen_t)>("setsockopt");
  return next(fd, level, name, value, length);
}
