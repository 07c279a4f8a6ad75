// The latency of a scrape beside a client that pipelines gzip scrapes on the same serving loop:
// the server with one loop and the exporter's own scrape handler over its families (both
// meters' gauges, the process and run-time collectors), on a loopback port of its own.
//
//   httpserver_pipeline_probe [PROBES]
//
// First PROBES scrapes (default 5000) alone, one after another on one connection, then as many
// again while a second connection keeps its pipe full of gzip scrapes, its answers read as
// fast as they come. Prints the probe's p50, p99 and max in milliseconds, a line "alone ..."
// and a line "beside ...", with how many pipelined answers came meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "metrics/vec.hpp"

namespace {

// The five meter families as the exporter publishes them, for two meters.
void RegisterMeters() {
  static constexpr const char* kFamilies[][2] = {
      {"active_power", "Active power in W"}, {"apparent_power", "Apparent power in VA"},
      {"current", "Current in A"},           {"frequency", "Frequency in Hz"},
      {"voltage", "Voltage in V"},
  };
  for (const auto& [name, help] : kFamilies) {
    const bool voltage = std::string_view(name) == "voltage";
    const auto family = metrics::GaugeVec::New({"siemens", "pac3100", name, help},
                                               {"device", voltage ? "phases" : "phase"});
    for (const char* device : {"device0", "device1"}) {
      for (const char* phase : {"A", "B", "C"}) {
        family->WithLabelValues({device, phase}).Set(230.1999969482422);
      }
    }
    metrics::DefaultRegistry().MustRegister(family);
  }
}

int Connect(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("pipeline_probe: connect");
    std::exit(1);
  }
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

std::string Request(std::string_view path, bool gzip) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: bench\r\n" +
         (gzip ? "Accept-Encoding: gzip\r\n" : "") + "\r\n";
}

// The end of the first whole answer in data (a length or a chunked body), or npos.
std::size_t AnswerEnd(std::string_view data) {
  const std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::string_view::npos;
  const std::string_view head = data.substr(0, head_end);
  const std::size_t body = head_end + 4;
  if (head.find("chunked") != std::string_view::npos) {
    const std::size_t end = data.find("\r\n0\r\n\r\n", body - 2);
    return end == std::string_view::npos ? end : end + 7;
  }
  std::size_t length = 0;
  if (const std::size_t at = head.find("Content-Length: "); at != std::string_view::npos) {
    length = std::strtoul(head.data() + at + 16, nullptr, 10);
  }
  return data.size() >= body + length ? body + length : std::string_view::npos;
}

struct Figures {
  double p50, p99, max;
};

Figures Probe(const char* host, int port, std::string_view path, int count) {
  const int fd = Connect(host, port);
  const std::string request = Request(path, false);
  std::vector<double> ms;
  std::string pending;
  char buf[65536];
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) std::exit(1);
    std::size_t end;
    while ((end = AnswerEnd(pending)) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) std::exit(1);
      pending.append(buf, static_cast<std::size_t>(n));
    }
    pending.erase(0, end);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  ::close(fd);
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5000;
  const char* host = "127.0.0.1";
  const std::string path = "/metrics";

  collectors::RegisterStandardCollectors(metrics::DefaultRegistry());
  RegisterMeters();
  httpserver::Server server;
  server.SetOutput(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  server.SetThreads(1);
  server.Use(httpserver::Recover());
  server.GET("/metrics", httpserver::WrapHandler(exposition::NewHandler()));
  std::promise<unsigned short> listening;
  server.OnListening([&](std::string_view, unsigned short p) { listening.set_value(p); });
  std::thread serving([&] { server.Start("127.0.0.1:0"); });
  const int port = listening.get_future().get();

  const Figures alone = Probe(host, port, path, count);
  std::printf("alone  p50 %.3f p99 %.3f max %.3f\n", alone.p50, alone.p99, alone.max);

  const int piped = Connect(host, port);
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0};
  std::thread reader([&] {
    std::string pending;
    char buf[1 << 16];
    for (ssize_t n; !stop && (n = ::recv(piped, buf, sizeof buf, 0)) > 0;) {
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t used = 0;
      for (std::size_t end;
           (end = AnswerEnd(std::string_view(pending).substr(used))) != std::string_view::npos;) {
        used += end;
        ++answers;
      }
      pending.erase(0, used);
    }
  });
  std::thread sender([&] {
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += Request(path, true);
    while (!stop) {
      if (::send(piped, batch.data(), batch.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = answers;
  const Figures beside = Probe(host, port, path, count);
  const long during = answers - before;
  std::printf("beside p50 %.3f p99 %.3f max %.3f (%ld pipelined answers meanwhile)\n", beside.p50,
              beside.p99, beside.max, during);
  stop = true;
  ::shutdown(piped, SHUT_RDWR);
  sender.join();
  reader.join();
  ::close(piped);
  server.Stop();
  serving.join();
}
