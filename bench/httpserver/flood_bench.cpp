// What a flood of connections leaves behind: the server with the exporter's own scrape handler
// and collectors, scraped before a flood and after each of two, with the scrape's CPU time (on
// the serving thread), the allocator statistics call the run-time collector makes, and resident
// memory. Each flood's connections scrape once and stay open until all have; they run in a child
// process, so that only the server's memory counts.
//
//   httpserver_flood_bench [connections [scrapes [path | attack]]]
//       default 15000 connections, 300 scrapes, each flood connection asking for /metrics; a
//       path of "-" has the flood's connections send nothing, any other path is asked for
//       instead (/x gets the server's small 404 answer). An attack in place of the path:
//         partial     each connection sends 3,999 bytes of a head that never ends
//         budget      each sends 12,000 bytes of one: together they fill the request budget
//         keepalive   each scrapes three times on its connection
//
// The scrape's CPU is measured on one connection and on 16 at once, the handler's time on its
// serving thread: after the flood it should be what it was before.
//
// With FLOOD_MALLOC_INFO set, the allocator's own account (malloc_info) goes to standard error
// at the end: where the free chunks that stay are, by size.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collectors/collectors.hpp"
#include "exposition/handler.hpp"
#include "httpserver/recover.hpp"
#include "httpserver/server.hpp"
#include "metrics/registry.hpp"

namespace {

constexpr std::string_view kScrape = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";

double ThreadCpuMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

int Connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Reads one answer (with a length or chunked); false when the connection ends first.
bool ReadAnswer(int fd) {
  std::string in;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const std::string_view head(in.data(), head_end);
    if (const auto at = head.find("Content-Length: "); at != std::string_view::npos) {
      if (in.size() >= head_end + 4 + std::stoul(std::string(head.substr(at + 16)))) return true;
    } else if (in.ends_with("\r\n0\r\n\r\n")) {
      return true;
    }
  }
}

bool Scrape(int fd) {
  return ::write(fd, kScrape.data(), kScrape.size()) == static_cast<ssize_t>(kScrape.size()) &&
         ReadAnswer(fd);
}

// What each of the flood's connections sends, and how many answers it waits for (none: it
// sends once and holds the connection).
struct Attack {
  std::string request;
  int answers = 1;
};

// A head of size bytes that never ends: whole field lines, which the parser keeps, and the
// start of one more.
std::string UnfinishedHead(std::size_t size) {
  std::string head = "GET /metrics HTTP/1.1\r\nHost: bench\r\n";
  for (int i = 0; head.size() + 40 < size; ++i) {
    head += "X-Field-" + std::to_string(i) + ": some value of the field\r\n";
  }
  return head + "X-Pad: " + std::string(size - head.size() - 7, 'p');
}

Attack AttackOf(const std::string& path) {
  if (path == "-") return {"", 0};
  if (path == "partial") return {UnfinishedHead(3999), 0};
  if (path == "budget") return {UnfinishedHead(12000), 0};
  if (path == "keepalive") return {std::string(kScrape), 3};
  return {"GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n", 1};
}

// The flood, run in the child: every connection does its part and stays open until told.
int Flood(unsigned short port, int connections, const std::string& path, int ready, int go) {
  const Attack attack = AttackOf(path);
  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < connections; ++i) {
    const int fd = Connect(port);
    if (fd < 0) break;
    fds.push_back(fd);
    bool ok = true;
    for (int a = 0; a < std::max(attack.answers, 1) && ok; ++a) {
      ok = attack.request.empty() || ::write(fd, attack.request.data(), attack.request.size()) ==
                                         static_cast<ssize_t>(attack.request.size());
      // Answers to single scrapes are read once all are asked, as before.
      if (ok && attack.answers > 1) ok = ReadAnswer(fd);
    }
    answered += ok ? 1 : 0;
  }
  if (attack.answers == 1) {
    answered = 0;
    for (const int fd : fds) answered += ReadAnswer(fd) ? 1 : 0;
  }
  const std::string count = std::to_string(answered);
  if (::write(ready, count.data(), count.size()) < 0) return 1;
  ::close(ready);
  char byte;
  // The parent closing its end goes as well as a byte.
  [[maybe_unused]] const ssize_t went = ::read(go, &byte, 1);
  for (const int fd : fds) ::close(fd);
  return answered == connections ? 0 : 1;
}

struct Figures {
  double scrape_us;
  double scrape16_us;  // the mean, with 16 connections scraping at once
  double mallinfo_us;
  double rss_mib;
  std::size_t free_chunks;
};

// The server as the exporter runs it: accepting on the main thread, which calls Serve.
class Bench {
 public:
  Bench() {
    collectors::RegisterStandardCollectors(metrics::DefaultRegistry());
    server_.SetOutput(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    server_.OnMemoryFreed([this] {
      ++trims_;
      ::malloc_trim(0);
    });
    server_.Use(httpserver::Recover());
    server_.GET("/metrics",
                httpserver::WrapHandler([this, handler = exposition::NewHandler()](
                                            httpapi::ResponseWriter& w, const httpapi::Request& r) {
                  const double start = ThreadCpuMicros();
                  handler(w, r);
                  last_us_ = ThreadCpuMicros() - start;
                  total_us_ += last_us_;
                  ++handled_;
                }));
    server_.OnListening(
        [this](std::string_view, unsigned short port) { listening_.set_value(port); });
  }
  void Serve() { server_.Start("127.0.0.1:0"); }
  unsigned short WaitListening() { return port_ = listening_.get_future().get(); }
  void Stop() { server_.Stop(); }
  int Trims() const { return trims_; }

  Figures Measure(int scrapes) {
    std::vector<double> scrape, stats;
    const int fd = Connect(port_);
    for (int i = 0; i < scrapes; ++i) {
      const int seen = handled_;
      if (!Scrape(fd)) break;
      // The answer may be out before the handler has returned.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (handled_ == seen && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      scrape.push_back(last_us_);
      const double start = ThreadCpuMicros();
      const struct mallinfo2 mi = ::mallinfo2();
      stats.push_back(ThreadCpuMicros() - start);
      free_chunks_ = mi.ordblks + mi.smblks;
    }
    ::close(fd);
    return {Median(scrape), Measure16(scrapes), Median(stats), ResidentMiB(), free_chunks_};
  }

  // The handler's mean CPU per scrape while 16 connections scrape at once.
  double Measure16(int scrapes) {
    const int seen = handled_;
    const double start_us = total_us_;
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([this, scrapes] {
        const int fd = Connect(port_);
        for (int i = 0; i < scrapes && fd >= 0 && Scrape(fd); ++i) {
        }
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& client : clients) client.join();
    const int done = handled_ - seen;
    return done > 0 ? (total_us_ - start_us) / done : -1;
  }

 private:
  httpserver::Server server_;
  std::promise<unsigned short> listening_;
  unsigned short port_ = 0;
  std::atomic<double> last_us_{0};
  std::atomic<double> total_us_{0};
  std::atomic<int> handled_{0};
  std::atomic<int> trims_{0};
  std::size_t free_chunks_ = 0;
};

void Row(const char* when, const Figures& f) {
  std::printf("| %-28s | %9.1f | %10.1f | %11.1f | %8.2f | %11zu |\n", when, f.scrape_us,
              f.scrape16_us, f.mallinfo_us, f.rss_mib, f.free_chunks);
}

// A row of notes: the first column's text, the others as given.
void Note(const std::string& when, const char* scrape = "", const char* scrape16 = "",
          const std::string& rss = "") {
  std::printf("|   %-26s | %9s | %10s | %11s | %8s | %11s |\n", when.c_str(), scrape, scrape16, "",
              rss.c_str(), "");
}

std::string Ratio(double after, double before) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", after / before);
  return text;
}

std::string Growth(double after, double before) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f", after - before);
  return text;
}

// A few connections with a request head of about 1 MiB each, sent together; true when all
// were answered.
bool LargeHeads(unsigned short port) {
  const std::string head =
      "GET /metrics HTTP/1.1\r\nHost: bench\r\nX: " + std::string(1000 * 1024, 'a') + "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(Connect(port));
  std::vector<std::thread> senders;
  for (const int fd : fds) {
    senders.emplace_back([fd, &head] {
      for (std::size_t at = 0; at < head.size();) {
        const ssize_t n = ::write(fd, head.data() + at, head.size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
      }
    });
  }
  for (auto& sender : senders) sender.join();
  bool answered = true;
  for (const int fd : fds) {
    answered = fd >= 0 && ReadAnswer(fd) && answered;
    ::close(fd);
  }
  return answered;
}

// Runs one flood from a child process; true when all its connections were answered.
bool RunFlood(unsigned short port, int connections, const std::string& path) {
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    ::_exit(Flood(port, connections, path, ready[1], go[0]));
  }
  ::close(ready[1]);
  ::close(go[0]);
  char count[32] = {};
  if (::read(ready[0], count, sizeof count - 1) <= 0) count[0] = '?';
  ::close(ready[0]);
  std::printf("| %-28s | %9s | %10s | %11s | %8.2f | %11s |\n",
              (std::string(count) + " connections open").c_str(), "", "", "", ResidentMiB(), "");
  ::close(go[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Scrapes before and after each flood; 0 when every flood's connections were all answered.
int Drive(Bench& bench, int connections, int scrapes, const std::string& path) {
  const unsigned short port = bench.WaitListening();
  std::printf("| %-28s | %9s | %10s | %11s | %8s | %11s |\n", "after", "scrape µs", "16 conns µs",
              "mallinfo µs", "RSS MiB", "free chunks");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(30, '-').c_str(), std::string(11, '-').c_str(),
              std::string(12, '-').c_str(), std::string(13, '-').c_str(),
              std::string(10, '-').c_str(), std::string(13, '-').c_str());
  Row("warm-up", bench.Measure(scrapes));
  const Figures before = bench.Measure(scrapes);
  Row("before the flood", before);
  const auto against = [&](const Figures& after) {
    Note("against before", Ratio(after.scrape_us, before.scrape_us).c_str(),
         Ratio(after.scrape16_us, before.scrape16_us).c_str(),
         Growth(after.rss_mib, before.rss_mib));
  };

  bool answered = true;
  for (int flood = 1; flood <= 2; ++flood) {
    const int trims = bench.Trims();
    const auto start = std::chrono::steady_clock::now();
    answered = RunFlood(port, connections, path) && answered;
    // Past the drain of closing connections and the deferred trim.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const Figures after = bench.Measure(scrapes);
    Row(("flood " + std::to_string(flood) + ", 6 s later").c_str(), after);
    const auto took = std::chrono::steady_clock::now() - start;
    Note(std::to_string(bench.Trims() - trims) + " trims in " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()) + " s");
    against(after);
  }
  const int trims = bench.Trims();
  answered = LargeHeads(port) && answered;
  std::printf("| %-28s | %9s | %10s | %11s | %8.2f | %11s |\n", "4 heads of 1 MiB, at once", "", "",
              "", ResidentMiB(), "");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const Figures large = bench.Measure(scrapes);
  Row("the large heads, 6 s later", large);
  Note(std::to_string(bench.Trims() - trims) + " trims");
  against(large);
  if (std::getenv("FLOOD_MALLOC_INFO") != nullptr) ::malloc_info(0, stderr);
  // A flood of unfinished heads is never answered; it counts as answered when it was sent.
  return answered || AttackOf(path).answers == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::stoi(argv[1]) : 15000;
  const int scrapes = argc > 2 ? std::stoi(argv[2]) : 300;
  const std::string path = argc > 3 ? argv[3] : "/metrics";
  mallopt(M_ARENA_MAX, 2);  // as the exporter does
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(connections) + 256) {
    std::fprintf(stderr, "descriptor limit %lu too low for %d connections\n",
                 static_cast<unsigned long>(limit.rlim_cur), connections);
    return 2;
  }

  Bench bench;
  int result = 1;
  std::thread driver([&] {
    result = Drive(bench, connections, scrapes, path);
    bench.Stop();
  });
  bench.Serve();
  driver.join();
  return result;
}
