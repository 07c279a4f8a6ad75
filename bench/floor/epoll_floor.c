/* The floor for one scrape: an epoll server that answers every request on a connection with a
 * fixed copy of the exporter's own answer (status line, headers and body, read from a file as
 * the exporter sent them), in one send. Nothing is parsed but the end of each request head, so
 * what it costs is the kernel's share of a scrape and little else.
 *
 * With --proc it first makes the reads that every scrape of the exporter must make afresh: a
 * pread of its own /proc/self/stat and /proc/self/limits and an fstat of /proc/self/fd (whose
 * size is its number of entries on Linux 6.2 and later), each through a descriptor that its
 * thread opened once and keeps. With --threads N it serves on N threads, each with an epoll set
 * and descriptors of its own, all accepting from one listening socket; one thread by default.
 *
 *   epoll_floor [--proc] [--threads N] PORT ANSWER_FILE
 *       listens on 127.0.0.1:PORT until SIGTERM or SIGINT
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxEvents = 64, kReadSize = 16384, kMaxThreads = 64, kProcReadSize = 8192 };

/* Bytes of a request head's end ("\r\n\r\n") matched so far, carried across reads. */
struct conn {
  int fd;
  int matched;
  size_t unsent; /* of the answer being sent, when a send was short */
};

/* One serving thread: its epoll set, and its own descriptors for the /proc reads (-1 without
 * --proc), as the exporter's collector lends each concurrent scrape a set of its own. */
struct loop {
  int ep;
  int lfd;
  const char* answer;
  size_t size;
  int stat_fd, limits_fd, fd_dir;
};

static volatile sig_atomic_t stopping;
static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static char* read_answer(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) return NULL;
  char* buf = malloc((size_t)st.st_size);
  size_t got = 0;
  while (buf != NULL && got < (size_t)st.st_size) {
    ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
    if (n <= 0) {
      free(buf);
      buf = NULL;
    } else {
      got += (size_t)n;
    }
  }
  close(fd);
  *size = got;
  return buf;
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 1024) != 0) {
    return -1;
  }
  return fd;
}

static void drop(int ep, struct conn* c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c);
}

/* Sends what is left of the answer; 0 when all of it went, 1 when the socket is full, -1 on
 * error. */
static int send_rest(struct conn* c, const char* answer, size_t size) {
  while (c->unsent > 0) {
    ssize_t n = send(c->fd, answer + (size - c->unsent), c->unsent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 1;
    if (n < 0) return -1;
    c->unsent -= (size_t)n;
  }
  return 0;
}

/* What the exporter reads for every scrape, through the thread's kept descriptors. */
static void read_proc(const struct loop* l) {
  char buf[kProcReadSize];
  struct stat st;
  if (l->stat_fd < 0) return;
  if (pread(l->stat_fd, buf, sizeof buf, 0) < 0 || pread(l->limits_fd, buf, sizeof buf, 0) < 0 ||
      fstat(l->fd_dir, &st) != 0) {
    perror("epoll_floor: /proc");
    exit(1);
  }
}

/* Reads what the client sent and answers each complete request head; -1 when the connection
 * is done. A client that pipelines while an answer is still pending waits for it. */
static int serve(const struct loop* l, struct conn* c) {
  static const char kEnd[] = "\r\n\r\n";
  const int ep = l->ep;
  const char* answer = l->answer;
  const size_t size = l->size;
  char buf[kReadSize];
  if (c->unsent > 0) {
    int rc = send_rest(c, answer, size);
    if (rc != 0) return rc < 0 ? -1 : 0;
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
  }
  for (;;) {
    ssize_t n = recv(c->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return 0;
    if (n <= 0) return -1;
    for (ssize_t i = 0; i < n; ++i) {
      c->matched = buf[i] == kEnd[c->matched] ? c->matched + 1 : (buf[i] == '\r' ? 1 : 0);
      if (c->matched < 4) continue;
      c->matched = 0;
      read_proc(l);
      c->unsent = size;
      int rc = send_rest(c, answer, size);
      if (rc < 0) return -1;
      if (rc > 0) {
        struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        return 0;
      }
    }
  }
}

static void accept_all(int ep, int lfd) {
  for (int i = 0; i < kMaxEvents; ++i) {
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct conn* c = calloc(1, sizeof *c);
    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
    if (c == NULL) {
      close(fd);
      continue;
    }
    c->fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      free(c);
    }
  }
}

static void* run(void* arg) {
  struct loop* l = arg;
  struct epoll_event events[kMaxEvents];
  while (!stopping) {
    int n = epoll_wait(l->ep, events, kMaxEvents, -1);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        accept_all(l->ep, l->lfd);
      } else if (serve(l, c) < 0) {
        drop(l->ep, c);
      }
    }
  }
  return NULL;
}

static int open_proc(struct loop* l) {
  l->stat_fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  l->limits_fd = open("/proc/self/limits", O_RDONLY | O_CLOEXEC);
  l->fd_dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return l->stat_fd < 0 || l->limits_fd < 0 || l->fd_dir < 0 ? -1 : 0;
}

static int usage(const char* self) {
  fprintf(stderr, "usage: %s [--proc] [--threads N] PORT ANSWER_FILE\n", self);
  return 2;
}

int main(int argc, char** argv) {
  int proc = 0, threads = 1, arg = 1;
  for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
    if (strcmp(argv[arg], "--proc") == 0) {
      proc = 1;
    } else if (strcmp(argv[arg], "--threads") == 0 && arg + 1 < argc) {
      threads = atoi(argv[++arg]);
      if (threads < 1 || threads > kMaxThreads) return usage(argv[0]);
    } else {
      return usage(argv[0]);
    }
  }
  if (argc - arg != 2) return usage(argv[0]);
  size_t size = 0;
  char* answer = read_answer(argv[arg + 1], &size);
  if (answer == NULL) {
    fprintf(stderr, "epoll_floor: cannot read %s\n", argv[arg + 1]);
    return 1;
  }
  int lfd = listen_on(atoi(argv[arg]));
  if (lfd < 0) {
    perror("epoll_floor: listen");
    return 1;
  }
  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  static struct loop loops[kMaxThreads];
  static pthread_t ids[kMaxThreads];
  for (int t = 0; t < threads; ++t) {
    struct loop* l = &loops[t];
    /* Each connection wakes one thread only. */
    struct epoll_event lev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
    *l = (struct loop){.ep = epoll_create1(EPOLL_CLOEXEC), .lfd = lfd, .answer = answer,
                       .size = size, .stat_fd = -1, .limits_fd = -1, .fd_dir = -1};
    if (l->ep < 0 || epoll_ctl(l->ep, EPOLL_CTL_ADD, lfd, &lev) != 0) {
      perror("epoll_floor: epoll");
      return 1;
    }
    if (proc && open_proc(l) != 0) {
      perror("epoll_floor: /proc/self");
      return 1;
    }
  }
  /* The signals go to the first thread, whose return ends the process and the others. */
  sigset_t stop_signals, before;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &before);
  for (int t = 1; t < threads; ++t) {
    if (pthread_create(&ids[t], NULL, run, &loops[t]) != 0) {
      fprintf(stderr, "epoll_floor: cannot start thread %d\n", t);
      return 1;
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  run(&loops[0]);
  return 0;
}
