/* The floor for one scrape: a one-thread epoll server that answers every request on a
 * connection with a fixed copy of the exporter's own answer (status line, headers and body,
 * read from a file as the exporter sent them), in one send. Nothing is parsed but the end of
 * each request head, so what it costs is the kernel's share of a scrape and little else.
 *
 *   epoll_floor PORT ANSWER_FILE      listens on 127.0.0.1:PORT until SIGTERM or SIGINT
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxEvents = 64, kReadSize = 16384 };

/* Bytes of a request head's end ("\r\n\r\n") matched so far, carried across reads. */
struct conn {
  int fd;
  int matched;
  size_t unsent; /* of the answer being sent, when a send was short */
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

/* Reads what the client sent and answers each complete request head; -1 when the connection
 * is done. A client that pipelines while an answer is still pending waits for it. */
static int serve(int ep, struct conn* c, const char* answer, size_t size) {
  static const char kEnd[] = "\r\n\r\n";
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

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT ANSWER_FILE\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  char* answer = read_answer(argv[2], &size);
  if (answer == NULL) {
    fprintf(stderr, "epoll_floor: cannot read %s\n", argv[2]);
    return 1;
  }
  int lfd = listen_on(atoi(argv[1]));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};
  if (lfd < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev) != 0) {
    perror("epoll_floor: listen");
    return 1;
  }
  struct sigaction sa = {.sa_handler = on_signal};
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  struct epoll_event events[kMaxEvents];
  while (!stopping) {
    int n = epoll_wait(ep, events, kMaxEvents, -1);
    for (int i = 0; i < n; ++i) {
      struct conn* c = events[i].data.ptr;
      if (c == NULL) {
        accept_all(ep, lfd);
      } else if (serve(ep, c, answer, size) < 0) {
        drop(ep, c);
      }
    }
  }
  free(answer);
  return 0;
}
