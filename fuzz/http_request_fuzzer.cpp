// Whole HTTP requests, pipelined on one connection, through the server's request path: the
// request parser, path choice, router, the recover step, the error answers and the answer
// framing. The input is what a client sends on the connection; the connection is one end of
// a socket pair served on the server's event loop, as an accepted connection would be.
//
// Routes: GET /metrics, the real exposition handler over a small registry of its own, and
// GET /fault, which misbehaves as its query says: "throw" before answering, "abort" its
// answer, "stream" a long body, "stream-abort" after part of one, "short-length" (declare
// more than it writes). Every request for /fault echoes its "X-Echo" field in the answer.
//
// The answers are parsed back and must be well-formed HTTP, one per routed request in order,
// each with the status that request must get.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "check.hpp"
#include "exposition/handler.hpp"
#include "httpserver/recover.hpp"
#include "httpserver/server.hpp"
#include "metrics/registry.hpp"
#include "metrics/vec.hpp"
#include "session.hpp"
#include "state.hpp"

namespace {

namespace http = boost::beast::http;
using httpserver::Context;
using httpserver::HandlerFunc;
using httpserver::HandlerResult;

constexpr std::size_t kMaxInput = 256 * 1024;
constexpr std::string_view kAllow = "OPTIONS, GET";

// What the server routed on one connection, in order.
struct Routed {
  std::string method;
  std::string path;  // the matched route's; empty when nothing matched
  std::string query;
};
using RoutedLog = std::vector<Routed>;

// The outermost step: notes each request as routing handed it on.
httpserver::MiddlewareFunc Record(RoutedLog& log) {
  return [&log](HandlerFunc next) -> HandlerFunc {
    return [&log, next = std::move(next)](Context& c) -> HandlerResult {
      log.push_back(
          {std::string(c.Request().Method()), std::string(c.Path()), std::string(c.QueryString())});
      return next(c);
    };
  };
}

errors::Status WriteText(httpapi::ResponseWriter& w, std::string_view text) {
  return w.Write(std::span<const char>(text.data(), text.size()));
}

void StreamBody(httpapi::ResponseWriter& w) {
  const std::string piece(5000, 'x');
  for (int i = 0; i < 5; ++i) {
    if (!WriteText(w, piece) || !w.Flush()) return;
  }
}

void Fault(httpapi::ResponseWriter& w, const httpapi::Request& r, std::string_view mode) {
  if (const auto echo = r.Header("X-Echo")) w.SetHeader("X-Echo", *echo);
  if (mode == "throw") throw std::runtime_error("fault on request");
  if (mode == "abort") throw httpserver::AbortHandler{};
  if (mode == "short-length") {
    w.SetHeader("Content-Length", "10");
    static_cast<void>(WriteText(w, "12345"));
    return;
  }
  if (mode == "stream" || mode == "stream-abort") {
    StreamBody(w);
    if (mode == "stream-abort") throw httpserver::AbortHandler{};
    return;
  }
  static_cast<void>(WriteText(w, "fault-free\n"));
}

HandlerFunc FaultRoute() {
  return [](Context& c) -> HandlerResult {
    Fault(c.Response(), c.Request(), c.QueryString());
    return {};
  };
}

httpapi::Handler MetricsHandler() {
  static metrics::Registry registry;
  const auto voltage = metrics::GaugeVec::New({"siemens", "pac3100", "voltage", "Voltage in V"},
                                              {"device", "phases"});
  voltage->WithLabelValues({"device0", "A_N"}).Set(230.1999969482422);
  voltage->WithLabelValues({"device\"1\n", "B_N"}).Set(-0.0);
  registry.MustRegister(voltage);
  return exposition::NewHandler(registry);
}

// The state the server would build, composed as the server composes it: the routes, the
// recording step outermost, then the recover step; the server's own output goes nowhere.
std::unique_ptr<httpserver::detail::State> MakeState(RoutedLog& log) {
  auto state = std::make_unique<httpserver::detail::State>();
  httpserver::detail::RouteSetup& setup = state->setup;
  fuzz::Check(setup.router.Add("GET", "/metrics", 0) && setup.router.Add("GET", "/fault", 1),
              "routes cannot be added");
  setup.routes = {httpserver::WrapHandler(MetricsHandler()), FaultRoute()};
  setup.steps = {Record(log), httpserver::Recover()};
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  state->output = devnull;
  state->logger.SetOutput(devnull);
  state->conn_log.SetOutput(devnull);
  return state;
}

// The client's side: sends the input, then ends its sending side, and takes in all the server
// answers until the server closes the connection.
std::string Converse(int fd, std::string_view input) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string output;
  std::size_t sent = 0;
  bool sending = true;
  const auto done_sending = [&] {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  };
  if (input.empty()) done_sending();
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return output;
    if (sending && (p.revents & (POLLOUT | POLLERR)) != 0) {
      const ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN) || sent == input.size()) done_sending();
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) output.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return output;
    }
  }
}

struct Parsed {
  http::response<http::string_body> answer;
  bool complete = false;
};

// One answer from the front of rest; rest loses what it used, all of it for an answer cut off.
Parsed ParseAnswer(std::string_view& rest, bool head) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.skip(head);
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    if (rest.empty()) {
      if (!parser.is_header_done() || !parser.need_eof()) return {parser.release(), false};
      parser.put_eof(ec);
    } else {
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      // All that is left is given each time: a head it does not complete never ends.
      if (ec == http::error::need_more && used == 0) {
        rest = {};
        return {parser.release(), false};
      }
    }
    if (ec && ec != http::error::need_more) {
      fuzz::Fail("an answer that is not well-formed HTTP: " + ec.message());
    }
  }
  return {parser.release(), true};
}

bool IsErrorBody(std::string_view body, std::string_view message) {
  const std::string m(message);
  return body == "{\"message\":\"" + m + "\"}\n" || body == "{\n  \"message\": \"" + m + "\"\n}\n";
}

int ExpectedStatus(const Routed& r) {
  if (r.path.empty()) return 404;
  if (r.method == "OPTIONS") return 204;
  if (r.method != "GET") return 405;
  if (r.path == "/fault" && r.query == "throw") return 500;
  return 200;
}

// Whether the answer to this request may end early, and with it the connection.
bool MayBeCut(const Routed& r) {
  return r.path == "/fault" && r.method == "GET" &&
         (r.query == "abort" || r.query == "stream-abort" || r.query == "short-length");
}

void CheckRoutedAnswer(const Routed& r, const http::response<http::string_body>& a) {
  const int status = ExpectedStatus(r);
  fuzz::Check(static_cast<int>(a.result_int()) == status, "an answer with another status");
  const std::string_view type(a[http::field::content_type].data(),
                              a[http::field::content_type].size());
  const std::string_view allow(a[http::field::allow].data(), a[http::field::allow].size());
  const bool head = r.method == "HEAD";
  if (status == 204 || status == 405) fuzz::Check(allow == kAllow, "no Allow of OPTIONS, GET");
  if (status == 404 || status == 405 || status == 500) {
    static constexpr std::string_view kMessages[] = {"Not Found", "Method Not Allowed",
                                                     "Internal Server Error"};
    const std::string_view message = kMessages[status == 404 ? 0 : status == 405 ? 1 : 2];
    fuzz::Check(head ? a.body().empty() : IsErrorBody(a.body(), message),
                "an error answer without its JSON body");
    fuzz::Check(head || type == "application/json; charset=UTF-8",
                "an error answer without its JSON Content-Type");
  }
  if (status == 200 && r.path == "/metrics") {
    fuzz::Check(type.starts_with("text/plain; version=0.0.4") ||
                    type.starts_with("application/vnd.google.protobuf"),
                "a scrape answered in no exposition format");
  }
}

void CheckConversation(std::string_view output, const RoutedLog& routed) {
  std::string_view rest = output;
  std::size_t index = 0;
  while (!rest.empty()) {
    const bool is_routed = index < routed.size();
    const bool head = is_routed && routed[index].method == "HEAD";
    const Parsed parsed = ParseAnswer(rest, head);
    const auto& a = parsed.answer;
    fuzz::Check(a.version() == 10 || a.version() == 11, "an answer of another HTTP version");
    if (!parsed.complete) {
      fuzz::Check(is_routed && MayBeCut(routed[index]),
                  "an answer cut off that its handler finished");
      return;
    }
    if (!is_routed) {
      const unsigned status = a.result_int();
      fuzz::Check(status == 400 || status == 431, "an answer to a request that was never routed");
      fuzz::Check(!a.keep_alive() && rest.empty(), "the connection goes on after a refusal");
      return;
    }
    CheckRoutedAnswer(routed[index], a);
    fuzz::Check(a.keep_alive() || rest.empty(), "answers after one that closed the connection");
    ++index;
  }
  // Every routed request got its answer, but one its handler abandoned.
  fuzz::Check(index == routed.size() || (index + 1 == routed.size() && MayBeCut(routed[index])),
              "a routed request without an answer");
}

struct Harness {
  RoutedLog routed;
  std::unique_ptr<httpserver::detail::State> state = MakeState(routed);
  const httpserver::detail::SessionView& view = state->Compose();
  boost::asio::io_context loop{1};  // a serving loop, run by the fuzzing thread
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size > kMaxInput) return -1;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Fail("socketpair");
  harness.routed.clear();
  std::string output;
  std::thread client([&] {
    output = Converse(fds[1], fuzz::Text(data, size));
    ::close(fds[1]);
  });
  boost::asio::ip::tcp::socket socket(harness.loop);
  socket.assign(boost::asio::ip::tcp::v6(), fds[0]);
  httpserver::detail::Serve(harness.view, std::move(socket));
  // Runs until the connection has ended: closing the server's end ends the client's reading.
  harness.loop.run();
  harness.loop.restart();
  client.join();
  fuzz::Show(output);
  CheckConversation(output, harness.routed);
  return 0;
}
