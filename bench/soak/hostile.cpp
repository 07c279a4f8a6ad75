// Hostile clients for scripts/soak.sh: one attack a run, bounded in count and time, beside the
// steady load. Each writes stamped events to standard output:
//   hostile KIND key=value ...     its figures, once at the end
//   hostile-fail KIND REASON       an answer the exporter must not give (or none where one is due)
#include "hostile.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client.hpp"

namespace soak {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Attack {
  std::string kind;
  std::uint16_t port = 9555;
  int count = 1;
  long long bytes = 0;
  int requests = 1;
  int hold = 5;      // seconds the connections are held once the attack is in place
  int seconds = 10;  // how long a streaming or trickling attack goes on
  Steady::time_point giveUp;
  bool Late() const { return Steady::now() >= giveUp; }
};

void Fail(const Attack& attack, const std::string& reason) {
  Event("hostile-fail " + attack.kind + " " + reason);
}

void Report(const Attack& attack, const std::string& figures) {
  Event("hostile " + attack.kind + " " + figures);
}

void SleepFor(const Attack& attack, std::chrono::seconds span) {
  std::this_thread::sleep_until(std::min(Steady::now() + span, attack.giveUp));
}

std::string Kib(long long bytes) {
  return std::to_string((bytes + 1023) / 1024);
}

std::optional<std::string> Scrape(Connection& connection) {
  const auto response = connection.Get(false);
  if (!response) return response.error();
  if (response->status != 200) return "status " + std::to_string(response->status);
  return std::nullopt;
}

// Connections opened one after another; gives up after three failures in all.
std::vector<Connection> OpenMany(const Attack& attack, int receiveBuffer = 0) {
  std::vector<Connection> open;
  int failures = 0;
  for (int i = 0; i < attack.count && failures < 3 && !attack.Late(); ++i) {
    auto connection = Connection::Open(attack.port, receiveBuffer);
    if (!connection) {
      ++failures;
      Fail(attack, "connection " + std::to_string(i) + ": " + connection.error());
      continue;
    }
    open.push_back(std::move(*connection));
  }
  return open;
}

// Sends what the socket takes of data[offset...] without blocking; the new offset, or nothing
// once the connection has failed.
std::optional<std::size_t> SendSome(int fd, std::string_view data, std::size_t offset) {
  const ssize_t n =
      ::send(fd, data.data() + offset, data.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return offset + static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return offset;
  return std::nullopt;
}

struct Pushed {
  long long sent = 0;
  int unfinished = 0;  // connections that could not send it all by the deadline
  int failed = 0;      // connections that failed while sending
};

// Sends `data` on every connection, round robin and without blocking, until all is sent or
// `until` passes: the exporter may stop reading, and that must not stop the attack.
Pushed Push(std::vector<Connection>& connections, std::string_view data, Steady::time_point until) {
  std::vector<std::optional<std::size_t>> at(connections.size(), std::size_t{0});
  Pushed pushed;
  while (Steady::now() < until) {
    bool pending = false, progress = false;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (!at[i] || *at[i] == data.size()) continue;
      pending = true;
      const auto next = SendSome(connections[i].Handle(), data, *at[i]);
      if (next && *next > *at[i]) progress = true;
      if (next) pushed.sent += static_cast<long long>(*next - *at[i]);
      at[i] = next;
    }
    if (!pending) break;
    if (!progress) std::this_thread::sleep_for(10ms);
  }
  for (const auto& offset : at) {
    if (!offset)
      ++pushed.failed;
    else if (*offset < data.size())
      ++pushed.unfinished;
  }
  return pushed;
}

// What a held connection shows without waiting: "held", "closed", or the status it was given.
std::string Peek(const Connection& connection) {
  char text[64];
  const ssize_t n = ::recv(connection.Handle(), text, sizeof text, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno == ECONNRESET)) return "closed";
  if (n < 0) return "held";
  const std::string_view line(text, static_cast<std::size_t>(n));
  if (line.size() < 12 || !line.starts_with("HTTP/1.")) return "garbled";
  return std::string(line.substr(9, 3));
}

std::string Tally(const std::map<std::string, int>& seen) {
  std::string text;
  for (const auto& [what, n] : seen)
    text += (text.empty() ? "" : ",") + what + ":" + std::to_string(n);
  return text.empty() ? "-" : text;
}

// ---------------------------------------------------------------- the attacks

// Keep-alive connections that scrape once and then sit idle while a fresh scrape is timed;
// each scrapes once more before it closes.
void Idle(Attack& attack) {
  std::vector<Connection> held;
  int failures = 0;
  for (int i = 0; i < attack.count && failures < 3 && !attack.Late(); ++i) {
    auto connection = Connection::Open(attack.port);
    const auto problem = connection ? Scrape(*connection) : connection.error();
    if (problem) {
      ++failures;
      Fail(attack, "connection " + std::to_string(i) + ": " + *problem);
      continue;
    }
    held.push_back(std::move(*connection));
  }
  SleepFor(attack, std::chrono::seconds(attack.hold));
  std::string fresh = "-";
  const auto begin = Steady::now();
  auto connection = Connection::Open(attack.port);
  if (const auto problem = connection ? Scrape(*connection) : connection.error()) {
    Fail(attack, "a fresh scrape while they are held: " + *problem);
  } else {
    fresh =
        std::to_string(std::chrono::duration<double, std::milli>(Steady::now() - begin).count());
  }
  int answered = 0, refused = 0;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (attack.Late()) {
      Fail(attack, "at the end: past the deadline with " + std::to_string(held.size() - i) +
                       " connections still to scrape");
      break;
    }
    if (const auto problem = Scrape(held[i]); !problem) {
      ++answered;
    } else if (++refused <= 3) {  // the first few tell what happened
      Fail(attack, "at the end: " + *problem);
    }
  }
  Report(attack, "count=" + std::to_string(attack.count) + " open=" + std::to_string(held.size()) +
                     " answered=" + std::to_string(answered) + " fresh_ms=" + fresh);
}

// Heads that arrive a byte a second; finished at the end, each must be answered 200.
void Slow(Attack& attack) {
  std::vector<Connection> slow = OpenMany(attack);
  for (auto& connection : slow) {
    if (!connection.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")) {
      Fail(attack, "the request line was refused");
    }
  }
  int trickled = 0;
  for (; trickled < attack.seconds && !attack.Late(); ++trickled) {
    std::this_thread::sleep_for(1s);
    for (auto& connection : slow) (void)connection.Send("s");
  }
  int answered = 0;
  for (auto& connection : slow) {
    if (const auto sent = connection.Send("\r\n\r\n"); !sent) {
      Fail(attack, "the end of the head: " + sent.error());
    } else if (const auto answer = connection.ReadAnswer(); !answer) {
      Fail(attack, answer.error());
    } else if (answer->status != 200) {
      Fail(attack, "status " + std::to_string(answer->status));
    } else {
      ++answered;
    }
  }
  Report(attack, "count=" + std::to_string(attack.count) + " open=" + std::to_string(slow.size()) +
                     " seconds=" + std::to_string(trickled) +
                     " answered=" + std::to_string(answered));
}

// Unfinished heads just under the head limit, all held at once.
void Heads(Attack& attack) {
  std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ";
  head.resize(static_cast<std::size_t>(attack.bytes), 'h');
  std::vector<Connection> heads = OpenMany(attack);
  const Pushed pushed = Push(heads, head, std::min(Steady::now() + 15s, attack.giveUp));
  SleepFor(attack, std::chrono::seconds(attack.hold));
  std::map<std::string, int> seen;
  for (const auto& connection : heads) {
    const std::string what = Peek(connection);
    if (what.starts_with('2')) Fail(attack, "an unfinished head was answered " + what);
    ++seen[what];
  }
  Report(attack, "count=" + std::to_string(attack.count) + " open=" + std::to_string(heads.size()) +
                     " sent_kib=" + Kib(pushed.sent) +
                     " unfinished=" + std::to_string(pushed.unfinished) +
                     " failed=" + std::to_string(pushed.failed) + " seen=" + Tally(seen));
}

// Unfinished heads of whole field lines, which the exporter parses and keeps while it waits
// for the end, each sent in two pieces so that its read buffer grows past its first read; all
// held at once. Past the request budget the exporter refuses them (503).
void Partial(Attack& attack) {
  std::string head = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; static_cast<long long>(head.size()) + 40 < attack.bytes; ++i) {
    head += "X-Field-" + std::to_string(i) + ": some value of the field\r\n";
  }
  head.resize(static_cast<std::size_t>(std::max<long long>(attack.bytes, 1)), 'p');
  const std::string_view whole(head);
  std::vector<Connection> heads = OpenMany(attack);
  const auto until = std::min(Steady::now() + 15s, attack.giveUp);
  Pushed pushed = Push(heads, whole.substr(0, whole.size() / 2), until);
  std::this_thread::sleep_for(200ms);  // read on its own, most likely
  const Pushed rest = Push(heads, whole.substr(whole.size() / 2), until);
  pushed.sent += rest.sent;
  SleepFor(attack, std::chrono::seconds(attack.hold));
  std::map<std::string, int> seen;
  for (const auto& connection : heads) {
    const std::string what = Peek(connection);
    if (what.starts_with('2')) Fail(attack, "an unfinished head was answered " + what);
    ++seen[what];
  }
  Report(attack, "count=" + std::to_string(attack.count) + " open=" + std::to_string(heads.size()) +
                     " bytes=" + std::to_string(attack.bytes) + " sent_kib=" + Kib(pushed.sent) +
                     " failed=" + std::to_string(rest.failed) + " seen=" + Tally(seen));
}

struct Queues {
  long long serverSendMax = 0, serverSendTotal = 0, clientReceiveTotal = 0;
};

// Reads the send and receive queues of this network namespace's TCP sockets: the exporter's
// (local port `port`) and its clients' (remote port `port`).
void AddQueues(const char* path, std::uint16_t port, Queues& queues) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);  // the column names
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queuesText;
    fields >> slot >> local >> remote >> state >> queuesText;
    const auto colon = queuesText.find(':');
    if (state != "01" || colon == std::string::npos) continue;  // established only
    long long tx = 0, rx = 0;
    std::from_chars(queuesText.data(), queuesText.data() + colon, tx, 16);
    std::from_chars(queuesText.data() + colon + 1, queuesText.data() + queuesText.size(), rx, 16);
    if (local.ends_with(wanted)) {
      queues.serverSendMax = std::max(queues.serverSendMax, tx);
      queues.serverSendTotal += tx;
    } else if (remote.ends_with(wanted)) {
      queues.clientReceiveTotal += rx;
    }
  }
}

// Clients that pipeline requests and never read an answer.
void Pipeline(Attack& attack) {
  std::string requests;
  for (int i = 0; i < attack.requests; ++i)
    requests += "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<Connection> pipes = OpenMany(attack);
  const Pushed pushed = Push(pipes, requests, std::min(Steady::now() + 10s, attack.giveUp));
  SleepFor(attack, std::chrono::seconds(attack.hold));
  Queues queues;
  AddQueues("/proc/net/tcp", attack.port, queues);
  AddQueues("/proc/net/tcp6", attack.port, queues);
  Report(attack, "count=" + std::to_string(attack.count) + " open=" + std::to_string(pipes.size()) +
                     " requests=" + std::to_string(attack.requests) +
                     " unfinished=" + std::to_string(pushed.unfinished) + " sendq_max_kib=" +
                     Kib(queues.serverSendMax) + " sendq_total_kib=" + Kib(queues.serverSendTotal) +
                     " client_recvq_total_kib=" + Kib(queues.clientReceiveTotal));
}

// A chunked request whose trailer (or first chunk-size line) never ends: owed its answer once
// the head is in, then the close. Streamed until the exporter closes, `bytes` are out or
// `seconds` are up.
void Endless(Attack& attack) {
  const bool trailer = attack.kind == "trailer";
  std::string head =
      "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  head += trailer ? "1\r\na\r\n0\r\n" : "1;";
  std::string block;
  while (block.size() < 65536) {
    block += trailer ? "X-Trailer: " + std::string(1011, 't') + "\r\n" : "ext=vvvvv;";
  }
  auto connection = Connection::Open(attack.port);
  if (!connection || !connection->Send(head)) {
    Fail(attack, "could not begin the request");
    return;
  }
  const auto stop = std::min(Steady::now() + std::chrono::seconds(attack.seconds), attack.giveUp);
  long long sent = 0;
  std::string ended = "limit", status = "none";
  bool closed = false;
  while (sent < attack.bytes && Steady::now() < stop) {
    pollfd ready{connection->Handle(), POLLIN | POLLOUT, 0};
    if (::poll(&ready, 1, 100) < 0) continue;
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (status != "none") {
        closed = connection->ClosesWithin(1000);
        ended = "exporter";
        break;
      }
      const auto answer = connection->ReadAnswer();
      if (!answer) {
        Fail(attack, "after " + Kib(sent) + " KiB: no answer: " + answer.error());
        break;
      }
      status = std::to_string(answer->status);
      continue;
    }
    if (!(ready.revents & POLLOUT)) continue;
    const auto done = SendSome(connection->Handle(), block, 0);
    if (!done) {
      closed = status != "none";  // reset by the exporter once it had answered
      ended = "exporter";
      break;
    }
    sent += static_cast<long long>(*done);
  }
  if (status == "none" || !closed) {
    Fail(attack, "after " + Kib(sent) + " KiB: " +
                     (status == "none" ? std::string("no answer")
                                       : "answered " + status + ", then not closed"));
  }
  Report(attack, "sent_kib=" + Kib(sent) + " stopped_by=" + ended + " status=" + status +
                     " closed=" + (closed ? "yes" : "no"));
}

// Complete heads of 262,144 tiny fields (1 MiB) that promise a body of 10^12 bytes and never
// send it, all held at once: each is owed its answer at once, then the close.
void Fields(Attack& attack) {
  std::string head = "GET /metrics HTTP/1.1\r\n";
  for (int i = 0; i < 262144; ++i) head += "a:\r\n";
  head += "Content-Length: 1000000000000\r\n\r\n";
  std::vector<Connection> held = OpenMany(attack);
  const Pushed pushed = Push(held, head, std::min(Steady::now() + 15s, attack.giveUp));
  SleepFor(attack, std::chrono::seconds(attack.hold));
  std::string fresh = "-";
  const auto begin = Steady::now();
  auto scraper = Connection::Open(attack.port);
  if (const auto problem = scraper ? Scrape(*scraper) : scraper.error()) {
    Fail(attack, "a fresh scrape while they are held: " + *problem);
  } else {
    fresh =
        std::to_string(std::chrono::duration<double, std::milli>(Steady::now() - begin).count());
  }
  int answered = 0, closed = 0;
  for (auto& connection : held) {
    if (attack.Late()) break;
    const auto answer = connection.ReadAnswer();
    if (!answer) {
      Fail(attack, "no answer: " + answer.error());
      continue;
    }
    if (answer->status != 200) Fail(attack, "status " + std::to_string(answer->status));
    answered += answer->status == 200 ? 1 : 0;
    if (connection.ClosesWithin(5000))
      ++closed;
    else
      Fail(attack, "answered, then not closed");
  }
  Report(attack, "count=" + std::to_string(attack.count) + " open=" + std::to_string(held.size()) +
                     " unfinished=" + std::to_string(pushed.unfinished) +
                     " answered=" + std::to_string(answered) + " closed=" + std::to_string(closed) +
                     " fresh_ms=" + fresh);
}

struct Streamed {
  std::mutex mu;
  long long sentKib = 0;
  int connections = 0;  // ended by the exporter after their answer
  int lost = 0;         // answers a reset took before they were read
};

// One client streaming an endless body to GET /metrics, by length or in one-byte chunks; owed
// its answer before the body, then the close; starts over on a new connection until stop.
// The exporter closes with the body still coming, which resets the connection: when the
// client was slow to read, the reset can take the answer with it. Such streams are counted;
// an orderly close without an answer is a fault.
void StreamBodies(const Attack& attack, bool chunked, Steady::time_point stop, Streamed& streamed) {
  const std::string head =
      std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
      (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 1000000000000\r\n\r\n");
  std::string block;
  while (block.size() < 65536) block += chunked ? "1\r\nb\r\n" : "bbbbbbbb";
  long long sent = 0;
  int ended = 0, lost = 0;
  while (Steady::now() < stop) {
    auto connection = Connection::Open(attack.port);
    if (!connection || !connection->Send(head)) {
      Fail(attack, "could not begin the request");
      std::this_thread::sleep_for(100ms);
      continue;
    }
    bool answered = false, reset = false, failed = false;
    std::size_t offset = 0;
    while (Steady::now() < stop) {
      pollfd ready{connection->Handle(), static_cast<short>(POLLIN | POLLOUT), 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !answered) {
        const auto answer = connection->ReadAnswer();
        answered = answer && answer->status == 200;
        if (answered) continue;
        reset = !answer && answer.error().find("reset by peer") != std::string::npos;
        failed = !reset;
        if (failed) {
          Fail(attack, answer ? "status " + std::to_string(answer->status)
                              : "no answer: " + answer.error());
        }
        break;
      }
      if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        if (!connection->ClosesWithin(1000)) Fail(attack, "more bytes after the answer");
        break;
      }
      const auto next = SendSome(connection->Handle(), block, offset);
      if (!next) {
        reset = true;  // the exporter has closed its end, and the data coming was refused
        break;
      }
      sent += static_cast<long long>(*next - offset);
      offset = *next == block.size() ? 0 : *next;
    }
    if (Steady::now() >= stop) break;
    if (!answered && reset) ++lost;
    ++ended;
  }
  const std::lock_guard lock(streamed.mu);
  streamed.sentKib += (sent + 1023) / 1024;
  streamed.connections += ended;
  streamed.lost += lost;
}

// A plain scrape on a connection of its own every 20 ms until stop, while an attack goes on
// beside it: "scrapes=N scrape_ms_p50=.. scrape_ms_p99=.. scrape_ms_max=..".
std::string TimeScrapesUntil(Attack& attack, Steady::time_point stop, std::string_view during) {
  auto scraper = Connection::Open(attack.port);
  std::vector<double> took;  // ms
  while (scraper && Steady::now() < stop) {
    std::this_thread::sleep_for(20ms);
    const auto begin = Steady::now();
    if (const auto problem = Scrape(*scraper)) {
      Fail(attack, "a scrape " + std::string(during) + ": " + *problem);
      break;
    }
    took.push_back(std::chrono::duration<double, std::milli>(Steady::now() - begin).count());
  }
  if (!scraper) Fail(attack, "the scraper: " + scraper.error());
  std::sort(took.begin(), took.end());
  const auto at = [&](double q) {
    return took.empty()
               ? std::string("-")
               : std::to_string(
                     took[static_cast<std::size_t>(q * static_cast<double>(took.size() - 1))]);
  };
  return "scrapes=" + std::to_string(took.size()) + " scrape_ms_p50=" + at(0.5) +
         " scrape_ms_p99=" + at(0.99) + " scrape_ms_max=" + at(1.0);
}

// Clients streaming endless bodies while a scrape on a connection of its own is timed every
// 20 ms: one connection's body must not hold up another's answer.
void Bodies(Attack& attack) {
  const bool chunked = attack.kind == "body-chunks";
  const auto stop = std::min(Steady::now() + std::chrono::seconds(attack.seconds), attack.giveUp);
  Streamed streamed;
  std::vector<std::thread> clients;
  for (int i = 0; i < attack.count; ++i) {
    clients.emplace_back([&] { StreamBodies(attack, chunked, stop, streamed); });
  }
  const std::string scrapes = TimeScrapesUntil(attack, stop, "while they stream");
  for (auto& client : clients) client.join();
  Report(attack, "count=" + std::to_string(attack.count) +
                     " sent_kib=" + std::to_string(streamed.sentKib) +
                     " ended=" + std::to_string(streamed.connections) +
                     " lost=" + std::to_string(streamed.lost) + " " + scrapes);
}

// One client pipelining gzip scrapes, --requests at a time, and reading every answer, for
// --seconds; meanwhile a plain scrape on a connection of its own is timed every 20 ms.
void GzipPipeline(Attack& attack) {
  const auto stop = std::min(Steady::now() + std::chrono::seconds(attack.seconds), attack.giveUp);
  std::string batch;
  for (int i = 0; i < attack.requests; ++i) {
    batch += "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
  }
  std::atomic<long long> answered{0};
  std::thread pipeliner([&] {
    auto connection = Connection::Open(attack.port);
    if (!connection) return Fail(attack, "the pipeliner: " + connection.error());
    while (Steady::now() < stop) {
      if (const auto sent = connection->Send(batch); !sent) return Fail(attack, sent.error());
      for (int i = 0; i < attack.requests; ++i) {
        const auto answer = connection->ReadAnswer();
        if (!answer) return Fail(attack, "a pipelined scrape: " + answer.error());
        if (answer->status != 200 || answer->contentEncoding != "gzip") {
          return Fail(attack, "a pipelined scrape: status " + std::to_string(answer->status) +
                                  " encoding '" + answer->contentEncoding + "'");
        }
        ++answered;
      }
    }
  });
  const std::string scrapes = TimeScrapesUntil(attack, stop, "beside the pipeliner");
  pipeliner.join();
  Report(attack, "requests=" + std::to_string(attack.requests) +
                     " answered=" + std::to_string(answered.load()) + " " + scrapes);
}

struct Malformed {
  std::string_view name;
  std::string request;
  int status;
};

std::vector<Malformed> MalformedCases() {
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string get = "GET /metrics HTTP/1.1\r\n" + host;
  const std::string post = "POST /metrics HTTP/1.1\r\n" + host;
  return {
      {"no_version", "GET /metrics\r\n\r\n", 400},
      {"bad_version", "GET /metrics HTTP/1.x\r\n" + host + "\r\n", 400},
      {"blank_in_target", "GET /met rics HTTP/1.1\r\n" + host + "\r\n", 400},
      {"bad_method_character", "GE(T /metrics HTTP/1.1\r\n" + host + "\r\n", 400},
      {"nul_in_target", std::string("GET /metrics\0 HTTP/1.1\r\n", 24) + host + "\r\n", 400},
      {"field_without_colon", get + "X-Field\r\n\r\n", 400},
      {"blank_before_colon", get + "X-Field : 1\r\n\r\n", 400},
      {"control_character_in_value", get + "X-Field: a\x01z\r\n\r\n", 400},
      {"content_length_not_a_number", post + "Content-Length: 1x\r\n\r\n", 400},
      {"two_content_lengths", post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      // Answered once its head is in; the body's fault then ends the connection.
      {"chunk_size_not_hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 405},
      {"transfer_coding_identity", post + "Transfer-Encoding: identity\r\n\r\n", 400},
      {"transfer_coding_xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked_not_last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"head_over_limit", get + "X-Big: " + std::string(1048576 + 8192, 'b') + "\r\n\r\n", 431},
      {"target_over_limit", "GET /" + std::string(1048576 + 8192, 'p') + " HTTP/1.1\r\n\r\n", 431},
  };
}

// Each malformed request on a connection of its own: its 400 or 431, with Date and
// Content-Length, and the connection closed after it.
void Refused(Attack& attack) {
  const auto cases = MalformedCases();
  int passed = 0;
  for (const auto& each : cases) {
    if (attack.Late()) break;
    auto connection = Connection::Open(attack.port);
    if (!connection) {
      Fail(attack, std::string(each.name) + ": " + connection.error());
      continue;
    }
    (void)connection->Send(each.request);  // the answer may come before the whole request is out
    const auto answer = connection->ReadAnswer();
    std::string problem;
    if (!answer)
      problem = "no answer: " + answer.error();
    else if (answer->status != each.status)
      problem = "status " + std::to_string(answer->status);
    else if (answer->date.empty() || !answer->hasLength)
      problem = "no Date or Content-Length";
    else if (!connection->ClosesWithin(5000))
      problem = "the connection stays open";
    if (problem.empty())
      ++passed;
    else
      Fail(attack,
           std::string(each.name) + ": " + problem + " (want " + std::to_string(each.status) + ")");
  }
  Report(attack, "cases=" + std::to_string(cases.size()) + " passed=" + std::to_string(passed));
}

std::optional<Attack> ParseAttack(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  Attack attack;
  attack.kind = argv[2];
  int deadline = 60;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i], value = argv[i + 1];
    long long number = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || ptr != value.data() + value.size() || number < 0) return std::nullopt;
    const int small = static_cast<int>(std::min(number, 1000000LL));
    if (arg == "--port")
      attack.port = static_cast<std::uint16_t>(number);
    else if (arg == "--count")
      attack.count = small;
    else if (arg == "--bytes")
      attack.bytes = number;
    else if (arg == "--requests")
      attack.requests = small;
    else if (arg == "--hold")
      attack.hold = small;
    else if (arg == "--seconds")
      attack.seconds = small;
    else if (arg == "--deadline")
      deadline = small;
    else
      return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;
  attack.giveUp = Steady::now() + std::chrono::seconds(deadline);
  return attack;
}

}  // namespace

int Hostile(int argc, char** argv) {
  auto attack = ParseAttack(argc, argv);
  if (!attack) return 2;
  const std::string& kind = attack->kind;
  if (kind == "idle")
    Idle(*attack);
  else if (kind == "slow")
    Slow(*attack);
  else if (kind == "heads")
    Heads(*attack);
  else if (kind == "partial")
    Partial(*attack);
  else if (kind == "gzip-pipeline")
    GzipPipeline(*attack);
  else if (kind == "pipeline")
    Pipeline(*attack);
  else if (kind == "trailer" || kind == "chunk-ext")
    Endless(*attack);
  else if (kind == "malformed")
    Refused(*attack);
  else if (kind == "fields")
    Fields(*attack);
  else if (kind == "body-length" || kind == "body-chunks")
    Bodies(*attack);
  else
    return 2;
  return 0;
}

}  // namespace soak
