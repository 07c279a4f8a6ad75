/*
 * Starts the binary through a helper that gives it its own /dev and network, keeps its output in
 * files, and speaks HTTP to it over sockets opened inside that network. The constructor forks;
 * WaitExit reaps the child once and stores its status, which Signal and the destructor consult so
 * that a reaped pid is not signalled. Connect joins the child's network namespace on a short-lived
 * thread, and Get sends its request over the descriptor it returns. The reading helpers share a
 * buffer that holds bytes received beyond what was asked for.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/target_command.hpp"

namespace e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries the real unshare command after the root check, since a container may deny namespaces even
// to root.
std::optional<std::string> WhyNoNamespaces() {
  if (geteuid() != 0) return "end-to-end runs need root for private mount and network namespaces";
  const int rc = std::system("unshare --mount --net true >/dev/null 2>&1");
  if (rc != 0) return "unshare --mount --net is not permitted on this host";
  return std::nullopt;
}

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ExitStatus Decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

// Runs in a forked child and never returns: it becomes the command, or ends with 127. _exit skips
// the destructors and stdio buffers copied from the parent.
[[noreturn]] void ExecWithOutput(const std::vector<std::string>& argv, const fs::path& out,
                                 const fs::path& err) {
  const int in = open("/dev/null", O_RDONLY);
  const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (in < 0 || o < 0 || e < 0) _exit(127);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// The inode number of the ns/net entry identifies the namespace, so two processes share a network
// when theirs are equal; 0 means it could not be read.
ino_t NetNamespace(pid_t pid) {
  struct stat st{};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

ExporterProcess::ExporterProcess(const fs::path& devdir, std::optional<rlim_t> descriptors) {
  std::vector<std::string> argv = {PME_PRIVATE_DEV, "--net", devdir.string()};
  for (auto& word : support::TargetCommand({PME_EXPORTER})) argv.push_back(std::move(word));
  // argv is complete before the fork. The parent returns with the pid, and the child goes on to
  // exec and never leaves the constructor.
  pid_ = fork();
  if (pid_ != 0) return;
  if (descriptors) {
    // Soft and hard limit are both set and are inherited across exec, so the helper runs under
    // them too.
    const rlimit limit{*descriptors, *descriptors};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
  }
  ExecWithOutput(argv, logs_.Path() / "stdout", logs_.Path() / "stderr");
}

ExporterProcess::~ExporterProcess() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

std::string ExporterProcess::Stdout() const {
  return ReadFile(logs_.Path() / "stdout");
}
std::string ExporterProcess::Stderr() const {
  return ReadFile(logs_.Path() / "stderr");
}

std::optional<ExitStatus> ExporterProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped once only, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The clock is checked after the first look, so a timeout of 0 ms still polls once.
  do {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = Decode(st);
      return status_;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

void ExporterProcess::Signal(int sig) const {
  if (!status_) kill(pid_, sig);
}

int ExporterProcess::Connect() const {
  // Until the helper has moved the child, both share the test's network, and a connection would
  // reach whatever listens on port 9555 there.
  const ino_t mine = NetNamespace(getpid());
  const ino_t theirs = NetNamespace(pid_);
  if (theirs == 0 || theirs == mine) return -1;  // not yet in its own network
  int fd = -1;
  // setns changes only the calling thread, so the socket is made on a thread of its own.
  std::thread([&] {
    const std::string path = "/proc/" + std::to_string(pid_) + "/ns/net";
    const int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (setns(ns, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(9555);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
      }
    }
    close(ns);
  }).join();
  if (fd >= 0) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

bool ExporterProcess::WaitListening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    const int fd = Connect();
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (WaitExit(0ms)) return false;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

ExitStatus ExporterProcess::RunBeside(const std::vector<std::string>& argv, const fs::path& out,
                                      const fs::path& err) const {
  // The child's pid names the namespaces to enter, so it has to be running still; words after "--"
  // are the command's own.
  std::vector<std::string> full = {"/usr/bin/nsenter", "--target", std::to_string(pid_),
                                   "--mount",          "--net",    "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  const pid_t child = fork();
  if (child == 0) ExecWithOutput(full, out, err);
  int st = 0;
  waitpid(child, &st, 0);
  return Decode(st);
}

std::string HttpResponse::Header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// Reads more bytes into buf; false on close, error or a 5 s silence.
bool ReadMore(int fd, std::string& buf, bool& closed) {
  pollfd p{fd, POLLIN, 0};
  // Silence or a poll error returns false with closed unchanged; only an end of stream or a read
  // error sets it.
  if (poll(&p, 1, 5000) <= 0) return false;
  char chunk[16384];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) {
    closed = true;
    return false;
  }
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Takes exactly n bytes from the front of buf, reading as needed.
bool Take(int fd, std::string& buf, std::size_t n, std::string& out, bool& closed) {
  while (buf.size() < n) {
    if (!ReadMore(fd, buf, closed)) return false;
  }
  out.append(buf, 0, n);
  buf.erase(0, n);
  return true;
}

bool TakeLine(int fd, std::string& buf, std::string& line, bool& closed) {
  std::size_t at;
  // Searching again from the start finds a CR LF split between two reads.
  while ((at = buf.find("\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buf, closed)) return false;
  }
  line = buf.substr(0, at);
  buf.erase(0, at + 2);
  return true;
}

}  // namespace

std::optional<HttpResponse> RoundTrip(int fd, const std::string& request, bool head) {
  // A short send counts as failure; MSG_NOSIGNAL turns a vanished peer into an error instead of
  // SIGPIPE.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  return ReadAnswer(fd, head);
}

// The end of the body is found by the first rule that fits: no body at all, then chunked, then
// Content-Length, then the close of the connection. The buffer is local, so bytes past this answer
// are dropped and a caller must not send the next request before reading it.
std::optional<HttpResponse> ReadAnswer(int fd, bool head) {
  HttpResponse r;
  std::string buf, line;
  if (!TakeLine(fd, buf, line, r.closed)) return std::nullopt;
  std::istringstream status_line(line);
  std::string version;
  status_line >> version >> r.status;
  std::getline(status_line >> std::ws, r.reason);
  while (TakeLine(fd, buf, line, r.closed) && !line.empty()) {
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers.emplace(Lower(line.substr(0, colon)), value);
  }
  if (head || r.status == 204 || r.status == 304) return r;
  if (Lower(r.Header("transfer-encoding")) == "chunked") {
    for (;;) {
      if (!TakeLine(fd, buf, line, r.closed)) return std::nullopt;
      // Chunk sizes are hexadecimal: "1a" means 26 bytes, followed by a CR LF. The chunk of size 0
      // also has its CR LF taken, so the connection can be reused.
      const std::size_t size = std::stoul(line, nullptr, 16);
      if (!Take(fd, buf, size, r.body, r.closed)) return std::nullopt;
      std::string crlf;
      if (!Take(fd, buf, 2, crlf, r.closed)) return std::nullopt;
      if (size == 0) break;
    }
  } else if (!r.Header("content-length").empty()) {
    if (!Take(fd, buf, std::stoul(r.Header("content-length")), r.body, r.closed)) {
      return std::nullopt;
    }
  } else {
    while (ReadMore(fd, buf, r.closed)) {
    }
    r.body = buf;
  }
  return r;
}

std::optional<HttpResponse> Get(const ExporterProcess& p, const std::string& target,
                                const std::string& extra_headers) {
  const int fd = p.Connect();
  if (fd < 0) return std::nullopt;
  // extra_headers must carry a CR LF after each header, as the blank line is added directly behind
  // it.
  auto r =
      RoundTrip(fd, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
  close(fd);
  return r;
}

}  // namespace e2e
