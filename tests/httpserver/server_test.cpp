// The server over real loopback sockets, with fake handlers in place of the metrics handler.
#include "httpserver/server.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "banner.hpp"
#include "client.hpp"
#include "descriptors.hpp"
#include "fault_shim.hpp"
#include "httpserver/recover.hpp"
#include "logger.hpp"
#include "state.hpp"

namespace httpserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kBody = "# a metrics body\n";
constexpr std::string_view kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kJSON = "application/json; charset=UTF-8";

// A failed ASSERT returns from this function alone, so the calling handler goes on after it, with
// the failure recorded.
void WriteText(httpapi::ResponseWriter& w, std::string_view text) {
  ASSERT_TRUE(w.Write(std::span<const char>(text.data(), text.size())));
}

// Stands in for the metrics handler: sets its Content-Type, writes a short body.
void FakeMetrics(httpapi::ResponseWriter& w, const httpapi::Request&) {
  w.SetHeader("Content-Type", kTextFormat);
  WriteText(w, kBody);
}

// A server on a loopback port of its own, writing its output to a file the test reads.
class ServerTest : public ::testing::Test {
 protected:
  // Runs as well when a failed ASSERT has left the test body early, so the server's thread is
  // joined before thread_ is destroyed; destroying a joinable std::thread would end the process.
  void TearDown() override { StopServer(); }

  // Starts with the recover step unless told otherwise; true once the server listens.
  bool StartServer(const std::function<void(Server&)>& setup, std::string address = "127.0.0.1:0",
                   bool recover = true, int output = -1) {
    // Made even when the output goes to another descriptor, so that StopServer has the same file
    // to close either way.
    out_ = std::tmpfile();
    server_.SetOutput(output >= 0 ? output : fileno(out_));
    if (recover) server_.Use(Recover());
    setup(server_);
    // Shared by the listening callback and the server's thread, both of which can outlive this
    // call.
    auto listening = std::make_shared<std::promise<unsigned short>>();
    auto port = listening->get_future();
    server_.OnListening(
        [listening](std::string_view, unsigned short p) { listening->set_value(p); });
    thread_ = std::thread([this, listening, address] {
      // Start returns when the server ends or cannot listen, which is why it has a thread of its
      // own. result_ is written here and may be read once the thread is joined.
      result_ = server_.Start(address);
      try {
        // Releases the wait below when Start returned without listening: port 0 then makes
        // StartServer return false. After a normal run the promise is already set, set_value
        // throws, and the exception is dropped.
        listening->set_value(0);
      } catch (const std::future_error&) {
      }
    });
    // Blocks until the callback or the end of Start has set the port, so no test connects before
    // the server listens.
    port_ = port.get();
    return port_ != 0;
  }

  // Does nothing when no server runs. A test may therefore stop its server itself, and TearDown's
  // second call is harmless.
  void StopServer() {
    if (!thread_.joinable()) return;
    server_.Stop();
    thread_.join();
    // Read after the join, which orders it behind the thread's write to result_.
    EXPECT_EQ(result_.Text(), "http: Server closed");
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }

  // Reads with pread from offset 0 up to the end. The server writes through the same open file, so
  // a plain read or a seek would move the position its next line goes to. Needs out_ open, that
  // is, a call before StopServer.
  std::string Output() const {
    std::string text;
    char buf[4096];
    off_t at = 0;
    for (ssize_t n; (n = ::pread(fileno(out_), buf, sizeof buf, at)) > 0; at += n) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  Server server_;
  std::thread thread_;
  // What Start returned; written by thread_, read after its join.
  errors::Error result_;
  std::FILE* out_ = nullptr;
  // The port the kernel chose for ":0", or 0 when the server did not come to listen.
  unsigned short port_ = 0;
};

// ---- routing, seen from the client ----

struct RouteCase {
  std::string request;  // method and target
  int status;
  std::string body;
  // Empty means that the answer must not have the field at all, since the test compares optionals.
  std::optional<std::string> allow;
  std::optional<std::string> content_type;
};

TEST_F(ServerTest, AnswersEveryRouteAndErrorWithExactStatusHeadersAndBody) {
  std::vector<std::string> targets_seen;
  // The handler runs on a serving thread, so its additions to targets_seen are made under this
  // lock.
  std::mutex mu;
  ASSERT_TRUE(StartServer([&](Server& s) {
    s.GET("/metrics", WrapHandler([&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
            const std::lock_guard lock(mu);
            targets_seen.emplace_back(r.Target());
            FakeMetrics(w, r);
          }));
  }));
  const std::string not_found = "{\"message\":\"Not Found\"}\n";
  const std::string not_allowed = "{\"message\":\"Method Not Allowed\"}\n";
  // The query and the scheme and host of an absolute target do not count for the route, but case,
  // a trailing slash and percent-encoding do: /%6Detrics is not decoded to /metrics. A query
  // parameter named pretty, with or without a value, indents the error body; in "pretty;x" there
  // is no such parameter.
  const std::vector<RouteCase> cases = {
      {"GET /metrics", 200, std::string(kBody), {}, std::string(kTextFormat)},
      {"GET /metrics?x=1", 200, std::string(kBody), {}, std::string(kTextFormat)},
      {"GET http://localhost/metrics", 200, std::string(kBody), {}, std::string(kTextFormat)},
      {"GET /metrics/", 404, not_found, {}, std::string(kJSON)},
      {"GET /", 404, not_found, {}, std::string(kJSON)},
      {"GET /METRICS", 404, not_found, {}, std::string(kJSON)},
      {"GET /metric", 404, not_found, {}, std::string(kJSON)},
      {"GET /%6Detrics", 404, not_found, {}, std::string(kJSON)},
      {"GET *", 404, not_found, {}, std::string(kJSON)},
      {"POST /metrics", 405, not_allowed, "OPTIONS, GET", std::string(kJSON)},
      {"get /metrics", 405, not_allowed, "OPTIONS, GET", std::string(kJSON)},
      {"HEAD /metrics", 405, "", "OPTIONS, GET", {}},
      {"HEAD /other", 404, "", {}, {}},
      {"OPTIONS /metrics", 204, "", "OPTIONS, GET", {}},
      {"OPTIONS /other", 404, not_found, {}, std::string(kJSON)},
      {"GET /other?pretty", 404, "{\n  \"message\": \"Not Found\"\n}\n", {}, std::string(kJSON)},
      {"POST /metrics?x&pretty=no", 405, "{\n  \"message\": \"Method Not Allowed\"\n}\n",
       "OPTIONS, GET", std::string(kJSON)},
      {"GET /other?pretty;x", 404, not_found, {}, std::string(kJSON)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // A connection for each case, so that no answer can be mistaken for a leftover of the one
    // before.
    Client client(port_);
    ASSERT_TRUE(client.Send(c.request + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    // An answer to HEAD has no body whatever its fields say, so the reader has to be told which
    // method was sent.
    const auto reply = client.Read(c.request.starts_with("HEAD"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Allow"), c.allow);
    EXPECT_EQ(reply->Header("Content-Type"), c.content_type);
    EXPECT_TRUE(reply->Header("Date").has_value());
    if (c.status >= 400 && !c.body.empty()) {
      EXPECT_EQ(reply->Header("Content-Length"), std::to_string(c.body.size()));
    }
    // Neither a 204 nor the HEAD answers here carry a length, not even one of 0.
    if (c.status == 204 || c.request.starts_with("HEAD")) {
      EXPECT_EQ(reply->Header("Content-Length"), std::nullopt);
    }
  }
  // These are the lengths the loop compared with Content-Length, the closing line feed included.
  EXPECT_EQ(not_found.size(), 24u);
  EXPECT_EQ(not_allowed.size(), 33u);
  // The handler sees the target as the client sent it, with query and host. The requests that
  // ended in 404, 405 or 204 did not reach it.
  EXPECT_EQ(targets_seen,
            (std::vector<std::string>{"/metrics", "/metrics?x=1", "http://localhost/metrics"}));
  // No request is ever logged.
  EXPECT_EQ(Output(), Banner(false) + StartedLine("127.0.0.1:" + std::to_string(port_), false));
}

TEST_F(ServerTest, AHandlerFindsTheFirstFieldOfANameWhateverItsCase) {
  ASSERT_TRUE(StartServer([](Server& s) {
    s.GET(
        "/metrics", WrapHandler([](httpapi::ResponseWriter& w, const httpapi::Request& r) {
          std::string seen;
          for (const auto name : {"Accept", "ACCEPT-ENCODING", "Accept-Enc", "accept-encodings",
                                  "X-Empty", "Host", "Missing", ""}) {
            // An optional, so that a field with an empty value, shown as [], stays apart from one
            // that was not sent, shown as none.
            const auto value = r.Header(name);
            seen.append(name).append("=").append(value ? "[" + std::string(*value) + "]" : "none");
            seen.append("\n");
          }
          WriteText(w, seen);
        }));
  }));
  Client client(port_);
  ASSERT_TRUE(
      client.Send("GET /metrics HTTP/1.1\r\nAccept: a\r\naccept-encoding:  gzip \r\nX-Empty:\r\n"
                  "Accept: second\r\nHost: t\r\n\r\n"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  // The first of the two Accept fields wins, blanks around a value are cut off, and a name has to
  // match in full: neither the shorter Accept-Enc nor the longer accept-encodings finds
  // accept-encoding.
  EXPECT_EQ(reply->body,
            "Accept=[a]\nACCEPT-ENCODING=[gzip]\nAccept-Enc=none\naccept-encodings=none\n"
            "X-Empty=[]\nHost=[t]\nMissing=none\n=none\n");
}

// ---- the HTTP layer: framing and persistent connections ----

// Writes the body in pieces of up to 4 KiB with a flush after each, as the metrics handler does.
HandlerFunc Streaming(std::string body) {
  // The body is moved into the handler, which keeps it for as long as the route lives; the
  // parameter itself is gone when this function returns.
  return WrapHandler([body = std::move(body)](httpapi::ResponseWriter& w, const httpapi::Request&) {
    w.SetHeader("Content-Type", kTextFormat);
    // 40 KiB go out in ten pieces. The first flush commits the answer before its length is known,
    // so even a five-byte body is streamed. An empty body would neither write nor flush.
    for (std::size_t at = 0; at < body.size(); at += 4096) {
      const std::string_view piece = std::string_view(body).substr(at, 4096);
      ASSERT_TRUE(w.Write(std::span<const char>(piece.data(), piece.size())));
      ASSERT_TRUE(w.Flush());
    }
  });
}

// Numbered lines, so that a piece lost, repeated or out of place shows in a comparison. The text
// is cut to exactly size bytes, possibly in the middle of a line.
std::string Pattern(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(size);
  return text;
}

TEST_F(ServerTest, StreamedBodyIsChunkedOnHttp11AndRunsToTheCloseOnHttp10) {
  const std::string body = Pattern(40 * 1024);
  ASSERT_TRUE(StartServer([&](Server& s) {
    s.GET("/metrics", Streaming(body));
    s.GET("/small", Streaming("tiny\n"));
  }));
  {
    Client client(port_);
    // The short answer stands between two long ones on the same connection, so a chunked body that
    // ended in the wrong place would spoil the next answer.
    for (const std::string target : {"/metrics", "/small", "/metrics"}) {
      const auto reply = client.Get(target);
      ASSERT_TRUE(reply.has_value());
      EXPECT_TRUE(reply->chunked);
      EXPECT_EQ(reply->Header("Content-Length"), std::nullopt);
      EXPECT_EQ(reply->body, target == "/small" ? "tiny\n" : body);
    }
  }
  {
    Client client(port_);
    // HTTP/1.0 has no chunked coding, so a streamed body can only be ended by the close. The
    // keep-alive asked for here is therefore not granted.
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->version, 10u);
    EXPECT_FALSE(reply->chunked);
    EXPECT_EQ(reply->Header("Content-Length"), std::nullopt);
    EXPECT_EQ(reply->body, body);
    EXPECT_TRUE(client.PeerClosed());
  }
}

TEST_F(ServerTest, UnflushedSmallAnswerGetsALengthAndKeepsHttp10Alive) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  Client client(port_);
  // The second round succeeds only if the connection was kept after the first.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    // The handler did not flush, so the whole body was there when the head was written and its
    // length could be given. That is what lets an HTTP/1.0 connection stay open.
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(kBody.size()));
    EXPECT_EQ(reply->Header("Connection"), "keep-alive");
    EXPECT_EQ(reply->body, kBody);
  }
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.0\r\n\r\n"));  // 1.0 without keep-alive
  ASSERT_TRUE(client.Read().has_value());
  EXPECT_TRUE(client.PeerClosed());
}

// The Date field's value, which changes with the second, as "<date>".
std::string WithoutDates(std::string raw) {
  // Begins with the line break, so that text ending in "Date: " inside another field's value or
  // name is not taken for the field.
  constexpr std::string_view kField = "\r\nDate: ";
  for (std::size_t at = raw.find(kField); at != std::string::npos; at = raw.find(kField, at + 1)) {
    const std::size_t value = at + kField.size();
    // Replaces up to the end of the line alone. The new value may be shorter than the old one,
    // which the next search allows for by starting from at, a position before the change.
    raw.replace(value, raw.find("\r\n", value) - value, "<date>");
  }
  return raw;
}

// Every framing, byte for byte, on one connection: pipelined, so that the answers leave in the
// order of their requests whatever pieces each is written in.
TEST_F(ServerTest, AnswersGoOutByteForByteInEveryFraming) {
  // Pattern(20000) goes over the wire as a chunk of 16384 bytes, 0x4000, and one of 3616, 0xe20.
  const std::string large = Pattern(20000);
  ASSERT_TRUE(StartServer([&](Server& s) {
    s.GET("/plain", WrapHandler([](httpapi::ResponseWriter& w, const httpapi::Request&) {
            w.SetHeader("Content-Type", "text/plain");
            // A line break inside a value would begin a field of its own. The answer expected
            // below has a blank for each CR and LF, so "Injected: b" stays part of the X-Broken
            // value.
            w.SetHeader("X-Broken", "a\r\nInjected: b\nc\rd");
            WriteText(w, "hello\n");
          }));
    s.GET("/streamed", WrapHandler([](httpapi::ResponseWriter& w, const httpapi::Request&) {
            WriteText(w, "abc");
            // The flush settles the framing as chunked, yet the bytes may still leave together
            // with later ones: the answer expected has a single chunk, abcde.
            ASSERT_TRUE(w.Flush());
            WriteText(w, "de");
          }));
    // Past the first piece's size it has to stream, unflushed as it is.
    s.GET("/large", WrapHandler([&large](httpapi::ResponseWriter& w, const httpapi::Request&) {
            w.SetHeader("Content-Type", "text/plain");
            for (std::size_t at = 0; at < large.size(); at += 4096) {
              WriteText(w, std::string_view(large).substr(at, 4096));
            }
          }));
    s.Add("HEAD", "/head", WrapHandler([](httpapi::ResponseWriter& w, const httpapi::Request&) {
            // The handler writes a body as it would for GET. The answer expected keeps the length
            // of 6 and leaves the six bytes out, so the next answer follows right after the blank
            // line.
            w.SetHeader("Content-Length", "6");
            WriteText(w, "hello\n");
          }));
  }));
  Client client(port_);
  ASSERT_TRUE(
      client.Send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /streamed HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /large HTTP/1.1\r\nHost: t\r\n\r\n"
                  "HEAD /head HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                  "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
                  "GET /plain HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  // Stops short of the blank line, because the three uses go on differently: with the blank line
  // itself, with keep-alive or with close.
  const std::string plain_head =
      " 200 OK\r\nContent-Type: text/plain\r\nX-Broken: a  Injected: b c d\r\n"
      "Date: <date>\r\nContent-Length: 6\r\n";
  const std::string large_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
      "Transfer-Encoding: chunked\r\n\r\n4000\r\n" +
      large.substr(0, 16384) + "\r\ne20\r\n" + large.substr(16384) + "\r\n0\r\n\r\n";
  // Seven answers for seven requests, in the same order. A change of field order, letter case or
  // chunk limits in the server shows up here.
  const std::string want =
      "HTTP/1.1" + plain_head + "\r\nhello\n" +
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nabcde\r\n0\r\n\r\n" +
      large_answer + "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\n\r\n" + "HTTP/1.0" +
      plain_head + "Connection: keep-alive\r\n\r\nhello\n" +
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=UTF-8\r\n"
      "Date: <date>\r\nContent-Length: 24\r\n\r\n{\"message\":\"Not Found\"}\n" +
      "HTTP/1.1" + plain_head + "Connection: close\r\n\r\nhello\n";
  // The last request asks for the close, which is what ends this read.
  EXPECT_EQ(WithoutDates(client.ReadToClose()), want);

  // More answers than the socket buffers hold at once: they go out in many writes, cut
  // anywhere in their pieces.
  Client slow(port_);
  slow.SetReceiveBuffer(16 * 1024);
  std::string requests;
  std::string slow_want;
  // Sixteen answers of some 20 KB each come to about 320 KB, against a receive buffer of 16 KiB.
  for (int i = 0; i < 16; ++i) {
    requests += "GET /large HTTP/1.1\r\nHost: t\r\n\r\n";
    slow_want += large_answer;
  }
  ASSERT_TRUE(slow.Send(requests + "GET /plain HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the buffers fill meanwhile
  EXPECT_EQ(WithoutDates(slow.ReadToClose()),
            slow_want + "HTTP/1.1" + plain_head + "Connection: close\r\n\r\nhello\n");

  Client http10(port_);
  // Too large for a length and too old for chunks: the head has neither field, and the close marks
  // the end of the body.
  ASSERT_TRUE(http10.Send("GET /large HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(WithoutDates(http10.ReadToClose()),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n" + large);

  Client refused(port_);
  // A head the parser refuses gets its answer as plain text, not as the JSON the router's errors
  // use, and the connection is closed.
  ASSERT_TRUE(refused.Send("GET /plain HTTP/1.1\r\nNo colon\r\n\r\n"));
  EXPECT_EQ(WithoutDates(refused.ReadToClose()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\nDate: <date>\r\nContent-Length: 15\r\n\r\n400 Bad Request");
}

TEST_F(ServerTest, ServesManyRequestsOnOneConnectionIncludingPipelinedOnes) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  Client client(port_);
  // A 404 between the good answers must not cost the connection.
  for (int round = 0; round < 3; ++round) {
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics.has_value());
    EXPECT_EQ(metrics->status, 200);
    const auto missing = client.Get("/nothing");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);
  }
  // Three requests in one segment, one of them with a body to skip.
  ASSERT_TRUE(
      client.Send("OPTIONS /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /metrics HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
                  "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The 200 arrives only if exactly the five bytes of "hello" were skipped; one more or less and
  // the GET behind them would not parse.
  for (const int status : {204, 405, 200}) {
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, status);
  }
  // A chunked request body is read and dropped too, after other codings as well.
  ASSERT_TRUE(
      client.Send("POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\nGET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
                  "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                  "3;x=y\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"
                  "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The two bodies go to a path without a route, hence 404. The GET after each shows that the
  // chunk extension and the trailer field were consumed along with the data.
  for (const int status : {404, 200, 404, 200}) EXPECT_EQ(client.Read()->status, status);

  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  const auto last = client.Read();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Header("Connection"), "close");
  EXPECT_TRUE(client.PeerClosed());
}

TEST_F(ServerTest, ServesConnectionsInParallel) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  ASSERT_TRUE(StartServer([&](Server& s) {
    s.GET("/metrics", WrapHandler([&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
            // wait_for below gives the lock up while it waits; otherwise the second handler could
            // not get in to raise the count.
            std::unique_lock lock(mu);
            ++inside;
            cv.notify_all();
            // Only returns when the other scrape is inside as well.
            if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside >= 2; })) {
              // Reached after five seconds alone, that is, when the server runs the two handlers
              // one after the other. It makes the test fail instead of hang.
              w.WriteHeader(503);
              return;
            }
            lock.unlock();
            FakeMetrics(w, r);
          }));
  }));
  auto scrape = [this] {
    Client client(port_);
    const auto reply = client.Get("/metrics");
    // 0 stands for no answer, which no comparison with 200 takes for success.
    return reply ? reply->status : 0;
  };
  // launch::async matters: a deferred call would run inside get(), and the first scrape would then
  // wait for a second that had not started.
  auto first = std::async(std::launch::async, scrape);
  auto second = std::async(std::launch::async, scrape);
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
}

// ---- requests refused before routing ----

struct Refusal {
  std::string status_line;
  std::string body;
};

// Reads up to the close, so a server that answered and kept the connection would not pass. The
// fields may come in any order, but the body has to be the very end.
void ExpectRefusal(Client& client, const Refusal& want) {
  const std::string raw = client.ReadToClose();
  EXPECT_THAT(raw, StartsWith(want.status_line + "\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nDate: "));
  EXPECT_THAT(raw, HasSubstr("\r\nContent-Length: " + std::to_string(want.body.size()) + "\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(raw, testing::EndsWith("\r\n\r\n" + want.body));
}

TEST_F(ServerTest, OversizedHeadGets431AndALargeHeadUnderTheLimitIsServed) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  {
    // Far beyond a parser's default limit, well within ours.
    Client client(port_);
    ASSERT_TRUE(client.Send(
        "GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(512 * 1024, 'a') + "\r\n\r\n"));
    const auto reply = client.Read();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  Client client(port_);
  // 8192 bytes of padding over 1 MiB, past the limit of 1 MiB and 4096 bytes that kHeadLimit
  // states further down.
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " +
                          std::string((1 << 20) + 8192, 'a') + "\r\n\r\n"));
  ExpectRefusal(client, {"HTTP/1.1 431 Request Header Fields Too Large",
                         "431 Request Header Fields Too Large"});
}

TEST_F(ServerTest, MalformedRequestsGetPlainTextRefusalsAndServingGoesOn) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  const Refusal bad{"HTTP/1.1 400 Bad Request", "400 Bad Request"};
  // Different ways of breaking a request, with one answer expected: bad request line, field,
  // length, escape, target or version. The cases with a Transfer-Encoding are refused because
  // chunked is not its last coding, so nothing says where the body ends.
  const std::vector<std::pair<std::string, Refusal>> cases = {
      {"GARBAGE\r\n\r\n", bad},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", bad},  // a TLS hello
      {"GET /metrics HTTP/1.1\r\nHost: t\r\nBad Field\r\n\r\n", bad},
      {"GET /metrics HTTP/1.1\r\nContent-Length: x\r\n\r\n", bad},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", bad},
      {"GET metrics HTTP/1.1\r\nHost: t\r\n\r\n", bad},
      {"GET /metrics HTTP/2.0\r\nHost: t\r\n\r\n", bad},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", bad},
      // A body whose end the server cannot know.
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\nabc", bad},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\nabc", bad},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc", bad},
      {"POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
       bad},
  };
  // The connection is made anew for each case, since the refusal closes it.
  for (const auto& [request, want] : cases) {
    SCOPED_TRACE(request);
    Client client(port_);
    ASSERT_TRUE(client.Send(request));
    ExpectRefusal(client, want);
  }
  {
    // Cut off in the middle of the head: the client can still read the answer.
    Client client(port_);
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHo"));
    // Closes the sending direction alone. The server sees the end of the input in the middle of a
    // head, and the client can still receive.
    client.ShutdownSend();
    ExpectRefusal(client, bad);
  }
  Client after(port_);
  const auto reply = after.Get("/metrics");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // Logger entries begin with this text, so its absence shows that a refusal writes none.
  EXPECT_THAT(Output(), Not(HasSubstr("{\"time\"")));  // no log entry for any of them
}

// The descriptor of the server's end of the client's connection, found among our own.
int ServerSideOf(const Client& client) {
  // The server runs in the test's own process, so its sockets are listed here beside the client's.
  DIR* dir = ::opendir("/proc/self/fd");
  int found = -1;
  for (dirent* entry; found < 0 && (entry = ::readdir(dir)) != nullptr;) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Fails for whatever is no connected socket: files, pipes, the listener and the descriptor of
    // this very directory. The entries "." and ".." become 0 through atoi and are tried as
    // descriptor 0.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    // A connection accepted by a dual-stack listener has an IPv6 peer address even when the client
    // came over IPv4, so both families have to be read.
    const auto port = peer.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&peer)->sin_port;
    // The client's local port is the peer's port as the server's end sees it. The client's own
    // descriptor has the server's port as its peer and does not match.
    if (ntohs(port) == client.LocalPort()) found = fd;
  }
  ::closedir(dir);
  // -1 when no descriptor matched, which the callers check before they ask for options.
  return found;
}

int IntOption(int fd, int level, int name) {
  // Stays -1 when the call fails, a value that none of the comparisons with a fixed setting
  // accepts.
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// ---- what connections cost ----

// The number of the process's threads.
int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "Threads:" is eight characters long, and stoi skips the blank space before the number.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Raises the soft descriptor limit to at least wanted; false when the hard limit is lower.
bool AllowDescriptors(rlim_t wanted) {
  // The limit belongs to the process: once raised, it stays so for the tests that run later.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  // Only the soft limit changes. The hard one is written back as it was read, which needs no
  // privilege.
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Waits, a few seconds at most, until the connections hold no request bytes.
bool HoldsNothing(const Server& server) {
  // The serving threads give bytes back in their own time, possibly after the client has read its
  // answer, so one look right away could come too early.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.HeldRequestBytes() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return server.HeldRequestBytes() == 0;
}

TEST_F(ServerTest, AThousandIdleConnectionsTakeNoThreadsAndAFreshScrapeIsStillAnswered) {
  constexpr int kIdle = 1000;
  // Both ends of each connection lie in this process, hence two descriptors apiece: 2 * 1000 + 256
  // makes 2256.
  if (!AllowDescriptors(2 * kIdle + 256)) GTEST_SKIP() << "cannot raise the descriptor limit";
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  std::vector<std::unique_ptr<Client>> idle;
  idle.push_back(std::make_unique<Client>(port_));
  // One request is answered before the threads are counted, so that threads started for serving as
  // such are already in the number.
  ASSERT_EQ(idle.back()->Get("/metrics")->status, 200);
  const int threads = Threads();
  while (idle.size() < kIdle) {
    idle.push_back(std::make_unique<Client>(port_));
    const auto reply = idle.back()->Get("/metrics");
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);
  }
  Client fresh(port_);
  const auto reply = fresh.Get("/metrics");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, kBody);
  EXPECT_EQ(Threads(), threads);
  // The thousand idle connections and the fresh one: 1001. The comparison also shows that none of
  // the idle ones was dropped to make room.
  EXPECT_EQ(server_.Connections(), kIdle + 1u);
  EXPECT_EQ(server_.HeldRequestBytes(), 0u);  // idle connections keep no request buffer
  // The oldest connection, idle while the others were opened, still works.
  EXPECT_EQ(idle.front()->Get("/metrics")->status, 200);
}

// Steady scrapers and idle connections stay open for ever; the end of a burst must still be seen.
TEST_F(ServerTest, TheEndOfABurstIsSeenWhileSteadyConnectionsStayOpen) {
  // Shared with the hook, because the server is a member of the fixture and is stopped in
  // TearDown, when the locals of this test body are gone.
  auto bursts = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(StartServer([bursts](Server& s) {
    s.GET("/metrics", WrapHandler(FakeMetrics));
    s.OnMemoryFreed([bursts] { ++*bursts; });
  }));
  // Waits up to five seconds for the number of open connections and returns the last one seen, so
  // that a failure prints what it was instead.
  const auto settle = [this](std::size_t open) {
    for (int i = 0; i < 500 && server_.Connections() != open; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_.Connections();
  };
  std::vector<std::unique_ptr<Client>> steady;
  for (int i = 0; i < 6; ++i) {
    steady.push_back(std::make_unique<Client>(port_));
    ASSERT_EQ(steady.back()->Get("/metrics")->status, 200);
  }
  {  // a few more than the steady ones come and go: no burst
    // Leaving this block closes the two. The number of connections had risen from six to eight,
    // which must not count as a burst.
    std::vector<std::unique_ptr<Client>> few;
    for (int i = 0; i < 2; ++i) few.push_back(std::make_unique<Client>(port_));
    for (auto& c : few) ASSERT_EQ(c->Get("/metrics")->status, 200);
  }
  // The server learns of the closes after the clients made them. Without this wait the check of
  // the hook would come before there was anything to report.
  ASSERT_EQ(settle(6), 6u);
  EXPECT_EQ(bursts->load(), 0);
  {
    std::vector<std::unique_ptr<Client>> burst;
    // Thirty on top of the six steady ones: when they close, the number falls from 36 back to six,
    // not to zero, and that fall has to be noticed.
    for (int i = 0; i < 30; ++i) burst.push_back(std::make_unique<Client>(port_));
    for (auto& c : burst) ASSERT_EQ(c->Get("/metrics")->status, 200);
  }
  ASSERT_EQ(settle(6), 6u);
  // At least one call; how many a single burst brings is left open.
  EXPECT_GE(bursts->load(), 1);
  for (auto& c : steady) EXPECT_EQ(c->Get("/metrics")->status, 200);
}

TEST_F(ServerTest, ALargeRequestOnOneConnectionHandsMemoryBack) {
  // Shared for the same reason as in the test before: the hook stays in the server until after the
  // test body has ended.
  auto freed = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(StartServer([freed](Server& s) {
    s.GET("/metrics", WrapHandler(FakeMetrics));
    s.OnMemoryFreed([freed] { ++*freed; });
  }));
  Client client(port_);
  ASSERT_EQ(client.Get("/metrics")->status, 200);
  EXPECT_EQ(freed->load(), 0) << "an ordinary request frees nothing worth trimming";
  ASSERT_TRUE(
      client.Send("GET /metrics HTTP/1.1\r\nX: " + std::string(300 * 1024, 'a') + "\r\n\r\n"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  // Up to two seconds, as the hook may run after the client has its answer.
  for (int i = 0; i < 400 && freed->load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One large request brings one report.
  EXPECT_EQ(freed->load(), 1);
}

TEST_F(ServerTest, ManyUnfinishedLargeHeadsAreHeldWithinTheBudgetAndTheRestRefused) {
  constexpr int kClients = 60;
  // Two descriptors a connection would be 120; the limit asks for twice that and 256 to spare.
  if (!AllowDescriptors(4 * kClients + 256)) GTEST_SKIP() << "cannot raise the descriptor limit";
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  // Each well within the head limit; all of them together far beyond the budget.
  const std::string head =
      "GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(600 * 1024, 'a');
  // Sixty heads of 600 KiB are about 35 MiB in the sending, and none of them is finished yet.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->Send(head);  // a refused client may find the connection closed
  }
  // The serving threads read the heads in their own time: wait until they hold some.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_.HeldRequestBytes() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Shows that the wait ended because bytes were held and not because the time ran out; the check
  // of the budget would pass with nothing held.
  EXPECT_GT(server_.HeldRequestBytes(), 0u);
  EXPECT_LE(server_.HeldRequestBytes(), detail::State::kRequestBudget);
  Client fresh(port_);
  // A small request must get through while the unfinished heads take up the budget.
  EXPECT_EQ(fresh.Get("/metrics")->status, 200);

  int served = 0;
  for (auto& client : clients) {
    // The first line break ends the X-Big field. The head is then finished with a request to
    // close, so that reading to the close ends for the served clients too.
    client->Send("\r\nConnection: close\r\n\r\n");
    const std::string raw = client->ReadToClose();
    if (raw.starts_with("HTTP/1.1 200 OK\r\n")) {
      ++served;
    } else {
      EXPECT_THAT(raw, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
      EXPECT_THAT(raw, testing::EndsWith("\r\n\r\n503 Service Unavailable"));
    }
  }
  EXPECT_GE(served, 16);  // the budget holds thirty such heads
  // If each of them had been served, the budget would not have refused anyone.
  EXPECT_LT(served, kClients);
  // Served or refused, the connections must have given back what they were charged; a leak here
  // would use up the budget in the long run.
  EXPECT_TRUE(HoldsNothing(server_));
}

// ---- hostile requests ----

// Heap bytes in use over all of the process's arenas, mapped blocks included.
std::size_t HeapInUse() {
  // Counts the test's own strings and clients together with the server's memory, so a bound on
  // growth has to leave room for both.
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Waits, a few seconds at most, until the heap has grown by no more than bound since base.
bool HeapSettlesWithin(std::size_t base, std::size_t bound) {
  // Memory is freed on the serving threads after the answer has left, so the growth is watched
  // until it falls under the bound, and the last look decides.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (HeapInUse() > base + bound && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return HeapInUse() <= base + bound;
}

// 1,052,672 bytes. A head of exactly this size is served, and one byte more gets a 431.
constexpr std::size_t kHeadLimit = (1u << 20) + 4096;

// A GET /metrics head of exactly size bytes through the blank line: tiny fields first, then
// one field that pads it.
std::string HeadOfSize(std::size_t size, std::size_t tiny_fields) {
  std::string head = "GET /metrics HTTP/1.1\r\nHost: t\r\n";
  for (std::size_t i = 0; i < tiny_fields; ++i) head += "a:\r\n";
  head += "X-Pad: ";
  // The 4 keeps room for the two line breaks at the end. With 200000 tiny fields of four bytes the
  // head is 800039 bytes long here, so a size of 1052672 takes 252629 bytes of padding. The size
  // must not be smaller than what is already there, or the subtraction wraps round.
  head.append(size - head.size() - 4, 'p');
  return head + "\r\n\r\n";
}

std::string Repeat(std::string_view piece, std::size_t size) {
  // Adds whole pieces, so the result can be longer than size by a part of one. The piece must not
  // be empty, or the loop would not end.
  std::string out;
  while (out.size() < size) out += piece;
  return out;
}

struct HostileCase {
  std::string name;
  std::string start;  // sent first, cut into pieces at these offsets
  // Ascending offsets into start; empty sends it in one go.
  std::vector<std::size_t> cuts;
  std::string body;  // then sent again and again, when not empty
  int status;        // the answer owed, before any body
  // Separate from closes: an answer to a chunked request goes out without the announcement, since
  // its head gives no length to judge by, and the connection can still be ended later.
  bool says_close;   // the answer announces the close
  bool closes;       // the server ends the connection after the answer
  std::size_t held;  // heap the server may keep once it has answered
};

std::vector<HostileCase> HostileCases() {
  constexpr std::size_t kQuiet = 128 * 1024;  // no body: the request is done with
  // More than kQuiet, because the connection is still reading and dropping a body while the heap
  // is measured.
  constexpr std::size_t kDropping = 512 * 1024;
  const std::string get = "GET /metrics HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = get + "Transfer-Encoding: chunked\r\n\r\n";
  // The fields flood holds 262144 fields of four bytes, exactly 1 MiB, and with its first and last
  // lines stays about 4 KB under kHeadLimit. It is therefore owed a 200, and the memory spent on
  // so many fields has to be given back.
  std::vector<HostileCase> cases = {
      {"fields flood with a body that never comes",
       "GET /metrics HTTP/1.1\r\n" + Repeat("a:\r\n", 4 * 262144) +
           "Content-Length: 1000000000000\r\n\r\n",
       {},
       "",
       200,
       true,
       true,
       kQuiet},
      {"endless body with a length",
       get + "Content-Length: 1000000000000\r\n\r\n",
       {},
       std::string(64 * 1024, 'b'),
       200,
       true,
       true,
       kDropping},
      {"endless chunked body",
       chunked,
       {},
       "1000\r\n" + std::string(4096, 'b') + "\r\n",
       200,
       false,
       true,
       kDropping},
      {"endless one-byte chunks", chunked, {}, "1\r\nb\r\n", 200, false, true, kDropping},
      {"endless chunk extension",
       chunked + "5;name=",
       {},
       std::string(64 * 1024, 'a'),
       200,
       false,
       true,
       kDropping},
      {"endless trailer field",
       chunked + "5\r\nhello\r\n0\r\nX-Trailer: ",
       {},
       std::string(64 * 1024, 'a'),
       200,
       false,
       true,
       kDropping},
      {"endless trailer fields",
       chunked + "0\r\n",
       {},
       Repeat("X-Field: a value\r\n", 64 * 1024),
       200,
       false,
       true,
       kDropping},
      {"a body it waits to be asked for",
       get + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       {},
       "",
       200,
       true,
       true,
       kQuiet},
  };
  // The head limit, one byte under and over, whatever the layout and however it arrives.
  for (const std::size_t tiny_fields : {std::size_t{0}, std::size_t{200000}}) {
    // Two layouts, two sizes and five ways of cutting make twenty cases.
    for (const std::size_t size : {kHeadLimit, kHeadLimit + 1}) {
      // The cuts at size - 1, size - 2 and size - 3 fall inside the blank line that ends the head,
      // where a parser has to recognise the end across two reads.
      const std::vector<std::vector<std::size_t>> splits = {
          {}, {size / 2}, {size - 1}, {size - 2}, {4096, 65536, 524288, size - 3}};
      for (const auto& cuts : splits) {
        const bool over = size > kHeadLimit;
        // over decides three things at once: the status, the announcement of the close and the
        // close itself. A head at the limit leaves its connection usable.
        cases.push_back(
            {"head of " + std::to_string(size) + " bytes, " + std::to_string(tiny_fields) +
                 " tiny fields, " + std::to_string(cuts.size() + 1) + " pieces",
             HeadOfSize(size, tiny_fields), cuts, "", over ? 431 : 200, over, over, kQuiet});
      }
    }
  }
  return cases;
}

// Sends the bytes between one offset and the next, then the rest after the last. The offsets 4096,
// 65536, 524288 and size - 3 make five pieces, the last of three bytes. The pauses keep the kernel
// from handing over two pieces as one.
void SendInPieces(Client& client, const std::string& bytes, const std::vector<std::size_t>& cuts) {
  std::size_t at = 0;
  for (const std::size_t cut : cuts) {
    // A refused head may find the connection closed.
    if (!client.Send(std::string_view(bytes).substr(at, cut - at))) return;
    at = cut;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its own read, most likely
  }
  client.Send(std::string_view(bytes).substr(at));
}

// Each answered as soon as its head is in, with what it holds bounded, and the connection
// ended when its body cannot be dropped in bounded time.
TEST_F(ServerTest, HostileRequestsGetTheirAnswerAndHoldLittle) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  {
    // A first request before anything is measured, so that memory taken once and kept does not
    // count against the first case.
    Client warm(port_);
    ASSERT_EQ(warm.Get("/metrics")->status, 200);
  }
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case. The list of cases lives as long as the loop, so its large strings
    // are in each base and not in the growth.
    const std::size_t base = HeapInUse();
    Client client(port_);
    SendInPieces(client, c.start, c.cuts);
    if (c.status == 431) {
      ExpectRefusal(client, {"HTTP/1.1 431 Request Header Fields Too Large",
                             "431 Request Header Fields Too Large"});
      EXPECT_TRUE(HeapSettlesWithin(base, c.held));
      continue;
    }
    // Read before a single byte of the body is sent: a server that waited for the body first would
    // give no answer here.
    const auto reply = client.Read();
    if (!reply) {
      ADD_FAILURE() << "no answer before the body";
      continue;
    }
    EXPECT_EQ(reply->status, c.status);
    // Comparing the optional with text gives false when the field is absent, so one line covers
    // both expectations.
    EXPECT_EQ(reply->Header("Connection") == "close", c.says_close);
    if (!c.body.empty()) {
      // Under what may be dropped: the connection holds its buffer and no more.
      EXPECT_EQ(client.SendRepeatedly(c.body, 128 * 1024), 128u * 1024);
      EXPECT_TRUE(HeapSettlesWithin(base, c.held)) << HeapInUse() - base;
      EXPECT_LE(server_.HeldRequestBytes(), c.held);
      constexpr std::size_t kEndless = 64u << 20;
      // Tries to send 64 MiB and must be stopped on the way. Coming through whole would mean that
      // the server goes on dropping a body without end.
      EXPECT_LT(client.SendRepeatedly(c.body, kEndless), kEndless);
    } else {
      EXPECT_TRUE(HeapSettlesWithin(base, c.held)) << HeapInUse() - base;
    }
    if (c.closes) {
      EXPECT_TRUE(client.PeerClosed());
    } else {
      // The connection survives a head at the limit, and the next request on it starts from a
      // clean buffer.
      EXPECT_EQ(client.Get("/metrics")->status, 200);
    }
  }
  EXPECT_TRUE(HoldsNothing(server_));
  Client after(port_);
  EXPECT_EQ(after.Get("/metrics")->status, 200);
}

TEST_F(ServerTest, ClientsThatNeverReadTheirAnswersHoldNoOneUp) {
  const std::string body = Pattern(40 * 1024);
  ASSERT_TRUE(StartServer([&](Server& s) { s.GET("/metrics", Streaming(body)); }));
  std::string requests;
  // 64 answers of 40 KiB are 2.5 MiB for each client, far more than its receive buffer of 4096
  // bytes takes, so the server is left with answers it cannot write.
  for (int i = 0; i < 64; ++i) requests += "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n";
  // More of them than the server has threads.
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 8; ++i) {
    stuck.push_back(std::make_unique<Client>(port_));
    stuck.back()->SetReceiveBuffer(4096);
    ASSERT_TRUE(stuck.back()->Send(requests));
  }
  // Served only if a connection that cannot write gives its thread back instead of blocking on the
  // socket.
  Client fresh(port_);
  const auto reply = fresh.Get("/metrics");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, body);
  // What the kernel holds for one of them is bounded by a small send buffer.
  const int fd = ServerSideOf(*stuck.front());
  ASSERT_GE(fd, 0);
  // Linux doubles a send buffer size set by a program to cover its own bookkeeping and reports the
  // doubled value, so the bound is on that larger figure.
  EXPECT_LE(IntOption(fd, SOL_SOCKET, SO_SNDBUF), 256 * 1024);
}

// A client pipelining large answers shares its loop: its turn ends after a bounded amount of
// answer bytes, so a loop-mate's request waits for a few of its answers, not a turn of them.
TEST_F(ServerTest, APipelinerOfLargeAnswersLetsItsLoopMatesInAfterAFewOfThem) {
  constexpr std::size_t kAnswer = 16 * 1024;
  // 4096 answers of 16 KiB are 64 MiB, meant to last through the rounds below; a round that comes
  // after them is left out of the count.
  constexpr int kPipelined = 4096;
  constexpr int kRounds = 5;
  std::mutex mu;
  std::condition_variable cv;
  std::string order;  // as the handlers ran: 'b' a large answer, 'h' the hold, 'p' a probe
  bool holding = false;
  const auto noting = [&](char mark, HandlerFunc handler) -> HandlerFunc {
    // mark and handler are copied into the wrapper, because they are parameters that end with this
    // call. The mutex and the rest are locals of the test and are taken by reference.
    return [&, mark, handler = std::move(handler)](Context& c) {
      std::unique_lock lock(mu);
      order += mark;
      if (mark == 'h') {
        // Holds the one loop until the probe's request is in, beside the pipeliner's.
        holding = true;
        cv.notify_all();
        // Gives up mu while waiting, so that the test can clear holding. The five seconds keep a
        // broken round from blocking the loop for good.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return !holding; });
      }
      // The note is taken under the lock and the handler runs without it, so that answering does
      // not hold up the test's own look at order.
      lock.unlock();
      return handler(c);
    };
  };
  ASSERT_TRUE(StartServer([&](Server& s) {
    s.SetThreads(1);  // one loop for every connection
    s.GET("/big", noting('b', Streaming(Pattern(kAnswer))));
    s.GET("/hold", noting('h', WrapHandler(FakeMetrics)));
    s.GET("/probe", noting('p', WrapHandler(FakeMetrics)));
  }));
  Client holder(port_);
  Client probe(port_);
  Client pipeliner(port_);
  // Puts a 'p' at the front of order, ahead of any 'h'. The evaluation searches from each 'h'
  // onwards and so passes over it.
  ASSERT_EQ(probe.Get("/probe")->status, 200);
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
  // Reads on a thread of its own while the rounds run. If nobody read, the server would stop at a
  // full socket and the pipeliner would no longer compete for the loop.
  auto answers = std::async(std::launch::async, [&] {
    int read = 0;
    while (read < kPipelined && pipeliner.Read().has_value()) ++read;
    return read;
  });
  ASSERT_TRUE(pipeliner.Send(requests));
  for (int round = 0; round < kRounds; ++round) {
    // A round goes: stop the loop in the hold handler, send the probe while it stands still, let
    // the loop go. The probe is then waiting beside the pipeliner's requests, and the answers
    // counted are those run before its turn.
    ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
    {
      std::unique_lock lock(mu);
      // Not before the handler is inside may the probe be sent, or it could be answered ahead of
      // the hold.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return holding; }));
    }
    ASSERT_TRUE(probe.Send("GET /probe HTTP/1.1\r\nHost: t\r\n\r\n"));
    {
      const std::lock_guard lock(mu);
      holding = false;
      cv.notify_all();
    }
    // Both answers are read before the next round, so each 'h' in order is followed by the 'p' of
    // its own round.
    ASSERT_EQ(holder.Read()->status, 200);
    ASSERT_EQ(probe.Read()->status, 200);
  }
  // Fairness must not cost answers: the pipeliner gets the full 4096.
  EXPECT_EQ(answers.get(), kPipelined);

  const std::lock_guard lock(mu);
  std::size_t rounds = 0;
  for (std::size_t hold = 0; (hold = order.find('h', hold)) != std::string::npos; ++hold) {
    // In "bbhbbbbpbb" the hold is at 2 and the probe at 7, with four large answers between them,
    // within the bound of eight.
    const std::size_t next = order.find('p', hold);
    ASSERT_NE(next, std::string::npos);
    // Without a large answer after the probe there may have been nothing left to compete with, and
    // the round proves nothing.
    if (order.find('b', next) == std::string::npos) continue;  // the pipeline was over
    ++rounds;
    // At most the rest of the pipeliner's turn and one more, of four 16 KiB answers each.
    EXPECT_LE(std::count(order.begin() + hold, order.begin() + next, 'b'), 8) << order;
  }
  // Guards against passing with an empty result, when the loop above skipped each round.
  EXPECT_GE(rounds, 1u) << "the pipeline was over before the probes";
}

// ---- the recover step ----

struct Thrown {
  std::string name;
  std::function<void(httpapi::ResponseWriter&)> handler;
  int status;
  std::string body;
  // Empty means that the field must be absent from the answer.
  std::optional<std::string> content_type;
  std::string logged;  // what the entry's message starts with
};

TEST_F(ServerTest, RecoverLogsTheFailureAnswers500WhenUncommittedAndTheConnectionGoesOn) {
  const std::string internal = "{\"message\":\"Internal Server Error\"}\n";
  const std::vector<Thrown> cases = {
      {"/before", [](auto&) { throw std::runtime_error("boom"); }, 500, internal,
       std::string(kJSON), "[PANIC RECOVER] boom thread "},
      {"/typed",
       [](httpapi::ResponseWriter& w) {
         // A type set before the throw survives into the 500, so the JSON error body goes out
         // under the handler's text type.
         w.SetHeader("Content-Type", kTextFormat);
         throw std::logic_error("typed");
       },
       500, internal, std::string(kTextFormat), "[PANIC RECOVER] typed "},
      {"/after",
       [](httpapi::ResponseWriter& w) {
         w.SetHeader("Content-Type", kTextFormat);
         // Writing commits the answer with its 200. The failure that follows can no longer change
         // the status, and what was written is delivered as it is.
         WriteText(w, "partial ");
         throw std::runtime_error("late");
       },
       200, "partial ", std::string(kTextFormat), "[PANIC RECOVER] late "},
      {"/flushed",
       [](httpapi::ResponseWriter& w) {
         WriteText(w, "first ");
         // Here part of the answer is already streamed when the failure comes; the chunked body
         // still has to be ended properly, or the next request on the connection would fail.
         ASSERT_TRUE(w.Flush());
         throw std::runtime_error("streamed");
       },
       200,
       "first ",
       {},
       "[PANIC RECOVER] streamed "},
      {"/number", [](auto&) { throw 42; }, 500, internal, std::string(kJSON),
       "[PANIC RECOVER] 42 "},
      {"/text", [](auto&) { throw std::string("a text"); }, 500, internal, std::string(kJSON),
       "[PANIC RECOVER] a text "},
      {"/other", [](auto&) { throw Refusal{}; }, 500, internal, std::string(kJSON),
       "[PANIC RECOVER] exception of type httpserver::(anonymous namespace)::Refusal "},
  };
  ASSERT_TRUE(StartServer([&](Server& s) {
    s.GET("/metrics", WrapHandler(FakeMetrics));
    for (const auto& c : cases) {
      // The handler is copied into the route, which therefore does not depend on the loop
      // variable.
      s.GET(c.name, WrapHandler([h = c.handler](httpapi::ResponseWriter& w,
                                                const httpapi::Request&) { h(w); }));
    }
  }));
  Client client(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = client.Get(c.name);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Content-Type"), c.content_type);
    // Shows that the failed answer was framed correctly to its end.
    const auto next = client.Get("/metrics");  // same connection
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, kBody);
  }
  const std::string out = Output();
  for (const auto& c : cases) {
    EXPECT_THAT(out, HasSubstr(R"("level":"-","prefix":"watt","file":"recover.cpp","line":")"));
    std::string escaped;
    AppendJSONString(escaped, c.logged);
    // AppendJSONString closes its text with a quote. Taking it off leaves a beginning that the
    // longer message in the log can match.
    escaped.pop_back();  // the message goes on: the stack dump follows
    EXPECT_THAT(out, HasSubstr(R"("message":)" + escaped)) << c.name;
  }
  // One entry per failure, each on one line.
  std::size_t entries = 0;
  // Quotes inside a message are escaped, so {"time" with bare quotes stands only at the start of
  // an entry and the count is not misled by a stack dump.
  for (std::size_t at = 0; (at = out.find("{\"time\"", at)) != std::string::npos; ++at) ++entries;
  EXPECT_EQ(entries, cases.size());
}

TEST_F(ServerTest, AbortClosesTheConnectionSilently) {
  ASSERT_TRUE(StartServer([](Server& s) {
    s.GET("/metrics", WrapHandler(FakeMetrics));
    s.GET("/abort", WrapHandler([](httpapi::ResponseWriter& w, const httpapi::Request&) {
            // Written but not flushed, so it can still be thrown away: the client gets no byte,
            // not even a head.
            WriteText(w, "never seen");
            throw AbortHandler{};
          }));
  }));
  Client client(port_);
  ASSERT_TRUE(client.Send("GET /abort HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.ReadToClose(), "");
  Client after(port_);
  EXPECT_EQ(after.Get("/metrics")->status, 200);
  // AbortHandler passes the recover step, which is in use here, without a log entry.
  EXPECT_EQ(Output(), Banner(false) + StartedLine("127.0.0.1:" + std::to_string(port_), false));
}

TEST_F(ServerTest, FailureOutsideTheRecoverStepIsLoggedWithThePeerAndClosesOnlyThatConnection) {
  ASSERT_TRUE(StartServer(
      [](Server& s) {
        s.GET("/metrics", WrapHandler(FakeMetrics));
        s.GET("/boom", WrapHandler([](httpapi::ResponseWriter&, const httpapi::Request&) {
                throw std::runtime_error("boom");
              }));
      },
      "127.0.0.1:0", /*recover=*/false));
  Client client(port_);
  ASSERT_TRUE(client.Send("GET /boom HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Without the recover step nobody turns the failure into a 500; the connection just ends.
  EXPECT_EQ(client.ReadToClose(), "");
  // The peer is named by address and port, which must be the client's own. This goes out as a
  // plain line and not as a JSON entry, followed by the dump of the threads.
  EXPECT_THAT(Output(), HasSubstr("watt: http: panic serving 127.0.0.1:" +
                                  std::to_string(client.LocalPort()) + ": boom\nthread "));
  Client after(port_);
  EXPECT_EQ(after.Get("/metrics")->status, 200);
}

// ---- set-up and the listener ----

TEST(ServerDeathTest, ARouteForAMethodTheRouterDoesNotKnowEndsTheProcess) {
  Server server;
  // EXPECT_DEATH runs the statement in a child process and matches what that writes to standard
  // error, so the test itself goes on.
  EXPECT_DEATH(server.Add("BREW", "/coffee", WrapHandler(FakeMetrics)),
               "httpserver: no routes for method BREW");
}

TEST_F(ServerTest, PortInUseEndsStartWithTheListenErrorAfterTheBanner) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  std::FILE* second_out = std::tmpfile();
  Server second;
  second.SetOutput(fileno(second_out));
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  // Called on the test's own thread, since Start returns at once when it cannot listen.
  EXPECT_EQ(second.Start(address).Text(),
            "listen tcp " + address + ": bind: address already in use");
  std::string text(4096, '\0');
  // Cuts the text to the number of bytes read, so that the comparison is not made with the zeros
  // behind them.
  text.resize(static_cast<std::size_t>(::pread(fileno(second_out), text.data(), text.size(), 0)));
  EXPECT_EQ(text, Banner(false));  // and no started line
  std::fclose(second_out);

  Server bad;
  bad.SetOutput(fileno(out_));
  // An address without a colon is refused as text, before any socket comes into it, and the
  // message repeats it twice: as the target and as the cause.
  EXPECT_EQ(bad.Start("9555").Text(), "listen tcp 9555: address 9555: missing port in address");
}

TEST_F(ServerTest, ListensDualStackOnTheEmptyHostWithKeepAliveOnEachConnection) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }, ":0"));
  const std::string out = Output();
  // Serves as the probe for IPv6 on this host. Where it cannot connect, the server is expected to
  // have fallen back to the IPv4 wildcard address.
  Client v6(port_, "::1");
  if (!v6.Connected()) {
    EXPECT_EQ(out, Banner(false) + StartedLine("0.0.0.0:" + std::to_string(port_), false));
  } else {
    EXPECT_EQ(out, Banner(false) + StartedLine("[::]:" + std::to_string(port_), false));
    EXPECT_EQ(v6.Get("/metrics")->status, 200);
  }
  // The same port must take IPv4 clients as well, even when the listener is an IPv6 one.
  Client v4(port_, "127.0.0.1");
  ASSERT_TRUE(v4.Get("/metrics").has_value());

  const int fd = ServerSideOf(v4);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // Seconds without traffic before the first probe, and below it the seconds between probes. They
  // are read from the accepted socket, as the settings have to hold there and not just on the
  // listener.
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 180);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 180);
  EXPECT_NE(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
}

TEST_F(ServerTest, ColoursTheStartedAddressAndBannerOnATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The slave end is the server's output in place of the file, so this test reads from the master
  // and does not use Output().
  ASSERT_TRUE(StartServer([](Server&) {}, "127.0.0.1:0", true, slave));
  std::string seen;
  char buf[4096];
  // The terminal may hand over the text in several reads, so they are collected until the started
  // line is complete. Its line feed arrives as "\r\n", because a terminal translates it by
  // default.
  while (seen.find("started on") == std::string::npos ||
         seen.find("[0m\r\n", seen.find("started on")) == std::string::npos) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(seen, HasSubstr("\x1b[31mv"));
  EXPECT_THAT(seen, HasSubstr("\x1b[34mhttps://"));
  EXPECT_THAT(seen, HasSubstr("http server started on \x1b[32m127.0.0.1:" + std::to_string(port_) +
                              "\x1b[0m"));
  // Stopped before the slave is closed, since until then the server still has that descriptor as
  // its output.
  StopServer();
  ::close(master);
  ::close(slave);
}

TEST_F(ServerTest, AcceptFailuresAreLoggedAndRetriedWithGrowingDelays) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own to check memory";
#endif
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  // Use up every descriptor number but the client's, so that accepting its connection fails.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A low soft limit keeps the number of descriptors to use up small. The hard limit stays, so the
  // old value can be restored at the end.
  const rlimit lowered{std::min<rlim_t>(limit.rlim_cur, 512), limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> hogs;
  // Copies standard input until the process has no number left, at which point dup returns -1.
  for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);
  ASSERT_FALSE(hogs.empty());
  ::close(hogs.back());
  // Taken off the list because it is closed already; the client gets this number, and closing it
  // again later would cut the client's connection.
  hogs.pop_back();
  Client client(port_);
  // The kernel completes the connection and keeps it in the listen queue, so connecting works
  // although the server cannot accept.
  ASSERT_TRUE(client.Connected());

  const std::string failed =
      "watt: http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
      ": accept4: too many open files; retrying in ";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The third delay shows the doubling. It is logged after waits of 5 and 10 ms, so five seconds
  // are ample.
  while (Output().find(failed + "20ms\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const int fd : hogs) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_THAT(Output(), HasSubstr(failed + "5ms\n" + failed + "10ms\n" + failed + "20ms\n"));
  // The connection waited in the queue through the failures and is served after the descriptors
  // are back.
  const auto reply = client.Get("/metrics");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, AtTheReserveAcceptingBacksOffAndTheWaitingConnectionIsServedOnceFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own to check memory";
#endif
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Lowered inside the loop for each round, after the server has started under the higher limit.
  const rlimit lowered{std::min<rlim_t>(limit.rlim_cur, 512), limit.rlim_max};
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  // Room comes back as descriptors close, or as the limit is raised: it is read each time
  // accepting resumes.
  for (const bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "the limit raised" : "descriptors closed");
    // With a limit of 512 or less to begin with, there is nothing to raise it to.
    if (raise && limit.rlim_cur <= lowered.rlim_cur) continue;
    // The first round's connection has to be gone on the server's side, or the later check for no
    // connections would see it.
    for (int i = 0; i < 500 && server_.Connections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Both rounds log the same lines, so the search starts behind what the first one wrote.
    const std::size_t seen = Output().size();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> hogs;
    for (int fd; (fd = ::dup(0)) >= 0;) hogs.push_back(fd);
    // Just the reserve free: accepting could take one, and must not.
    for (std::size_t i = 0; i < detail::kReservedDescriptors && !hogs.empty(); ++i) {
      ::close(hogs.back());
      hogs.pop_back();
    }
    // The client's own socket takes one of the numbers just freed, so the server finds less than
    // its reserve.
    Client client(port_);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string failed =
        "watt: http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
        ": accept4: too many open files; retrying in ";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Output().find(failed + "40ms\n", seen) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Descriptors were free, yet nothing was accepted during the back-off.
    EXPECT_EQ(server_.Connections(), 0u);
    // When raising, the hogs stay open until the answer is read, so the room comes from the new
    // limit alone.
    if (raise) {
      ::setrlimit(RLIMIT_NOFILE, &limit);
    } else {
      for (const int fd : hogs) ::close(fd);
      // Emptied so that the loop after the read does not close the same numbers twice; by then
      // they may belong to the server.
      hogs.clear();
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // The delays start again at 5ms in the second round, so a successful accept resets them.
    EXPECT_THAT(Output().substr(seen), HasSubstr(failed + "5ms\n" + failed + "10ms\n" + failed +
                                                 "20ms\n" + failed + "40ms\n"));
    // The very connection that waited in the queue, neither closed nor reset.
    const auto reply = client.Read();
    // Before the assertion, which would leave the test with the descriptors still taken.
    for (const int fd : hogs) ::close(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(ServerTest, ALimitOfFortyDescriptorsAtStartStillServesConnections) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors of its own to check memory";
#endif
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // A shared_ptr runs its deleter even for a null pointer. It is used here to put the limit back
  // however the test body is left, failed assertions included.
  const std::shared_ptr<void> restore(nullptr, [&](void*) { ::setrlimit(RLIMIT_NOFILE, &limit); });
  const rlimit lowered{std::min<rlim_t>(limit.rlim_cur, 40), limit.rlim_max};
  // Set before the server starts, unlike in the two tests above, so the server has to make do with
  // it from the beginning.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ASSERT_TRUE(StartServer([](Server& s) {
    s.SetThreads(2);
    s.GET("/metrics", WrapHandler(FakeMetrics));
  }));
  // Kept open together, which takes eight descriptors for the two ends, beside those of the server
  // itself and of the test program.
  std::vector<std::unique_ptr<Client>> clients;  // open at once
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    const auto reply = clients.back()->Get("/metrics");
    ASSERT_TRUE(reply.has_value()) << "connection " << i;
    EXPECT_EQ(reply->status, 200);
  }
  // Being served is not enough: accepting must not have backed off on the way either.
  EXPECT_THAT(Output(), Not(HasSubstr("Accept error")));
}

// ---- one connection's failure to set up ----

struct SetupFaultCase {
  std::string name;
  // Called once the server listens, so the failure meets a connection and not the start-up.
  std::function<void()> arm;
  std::string logged;      // after "not served: "; empty when the first connection is served
  std::string backed_off;  // the cause of the one back-off line, after ": epoll_ctl: "
};

// GoogleTest finds this by its name and argument type and prints the case's name in place of its
// raw bytes.
void PrintTo(const SetupFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class FaultTest : public ServerTest {
 protected:
  void TearDown() override {
    // Comes first, so that the server is stopped with the system calls working again.
    fault::Reset();
    ServerTest::TearDown();
  }
};

class SetupFaultTest : public FaultTest, public ::testing::WithParamInterface<SetupFaultCase> {};

TEST_P(SetupFaultTest, OnlyThatConnectionIsLostAndServingGoesOn) {
  const SetupFaultCase& c = GetParam();
  ASSERT_TRUE(StartServer([](Server& s) {
    s.SetThreads(2);
    s.GET("/metrics", WrapHandler(FakeMetrics));
  }));
  c.arm();
  {
    Client first(port_);
    ASSERT_TRUE(first.Connected());
    const auto reply = first.Get("/metrics");
    // An empty logged means a passing shortage, after which the connection is served; otherwise
    // the client gets no answer.
    EXPECT_EQ(reply.has_value(), c.logged.empty());
  }
  // Each loop gets connections of its own after the failure.
  for (int i = 0; i < 4; ++i) {
    // Four connections for two loops, so a loop left broken by the failure would show.
    Client next(port_);
    const auto reply = next.Get("/metrics");
    ASSERT_TRUE(reply.has_value()) << "connection " << i;
    EXPECT_EQ(reply->status, 200);
  }
  const std::string accept_error =
      "watt: http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) + ": epoll_ctl: ";
  if (c.backed_off.empty()) {
    EXPECT_THAT(Output(), Not(HasSubstr("Accept error")));
  } else {
    // The connection waited, accepted, while accepting backed off; the rest stayed queued.
    EXPECT_THAT(Output(), HasSubstr(accept_error + c.backed_off + "; retrying in 5ms\n"));
    // One failed attempt, one line: a second would mean that the retry failed although the fault
    // was armed for a single call.
    EXPECT_THAT(Output(), Not(HasSubstr("retrying in 10ms")));
  }
  if (c.logged.empty()) {
    EXPECT_THAT(Output(), Not(HasSubstr("not served")));
  } else {
    EXPECT_THAT(Output(),
                ::testing::ContainsRegex("watt: http: connection from 127\\.0\\.0\\.1:[0-9]+ "
                                         "not served: " +
                                         c.logged + "\n"));
  }
  EXPECT_THAT(Output(), Not(HasSubstr("panic")));
  // Shows that connections are taken on without making an epoll set, which is why the case that
  // forbids new ones expects no loss.
  EXPECT_EQ(fault::EpollCreateCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SetupFaultTest,
    ::testing::Values(
        // A shortage shared with the host: backed off, and the connection served after all.
        SetupFaultCase{"EpollWatchesUsedUp", [] { fault::FailNextEpollAdd(ENOSPC); }, "",
                       "no space left on device"},
        SetupFaultCase{"EpollOutOfMemory", [] { fault::FailNextEpollAdd(ENOMEM); }, "",
                       "cannot allocate memory"},
        SetupFaultCase{"SocketOptionRefused", [] { fault::FailNextKeepIdle(ENOMEM); },
                       "setsockopt: cannot allocate memory", ""},
        // Each loop's epoll set is made at start-up: no connection needs one later.
        SetupFaultCase{"NoEpollSetCanBeMade", [] { fault::FailEpollCreate(ENFILE); }, "", ""}),
    [](const auto& test) { return test.param.name; });

// Kilobytes resident in this process.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:" is six characters long; stol skips the blanks after it and stops before the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(FaultTest, ALastingShortageOfEpollWatchesBacksOffWithMemoryFlatUntilItIsOver) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  {
    Client warm(port_);
    ASSERT_EQ(warm.Get("/metrics")->status, 200);
  }
  // Unused when the comparison at the end is compiled out for the thread sanitizer, hence the
  // attribute.
  [[maybe_unused]] const long resident = ResidentKiB();
  fault::FailEpollAdds(ENOSPC);
  // Thousands of clients come and go while no watch is to be had.
  constexpr int kClients = 2000;
  for (int i = 0; i < kClients; ++i) {
    // Connects and closes again within one turn of the loop, so the dead connections pile up for
    // the server to deal with.
    Client client(port_);
    ASSERT_TRUE(client.Connected()) << "client " << i;
  }
  const std::string failed =
      "watt: http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
      ": epoll_ctl: no space left on device; retrying in ";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The delays from 5 to 320 ms add up to 635 ms, so this line is due well inside the five
  // seconds.
  while (Output().find(failed + "640ms\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Copied before the fault is lifted, so that the checks see the shortage alone.
  const std::string out = Output();
  fault::Reset();
  // Each retry takes the same connection again, so the delay keeps growing: about a line a
  // second once it is 1s, and not one line a connection.
  std::string delays;
  for (const char* delay : {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms"}) {
    delays += failed + delay + "\n";
  }
  EXPECT_THAT(out, HasSubstr(delays));
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = out.find("Accept error", at)) != std::string::npos; ++at) ++lines;
  // Eight lines lead up to 640ms; the other two leave room for longer delays if the clients took
  // their time.
  EXPECT_LE(lines, 10u);
  EXPECT_THAT(out, Not(HasSubstr("not served")));
#if !defined(__SANITIZE_THREAD__)  // whose shadow of the clients' memory grows by itself
  // Half a KiB for each of the 2000 clients would already come to about 1000 KiB, so keeping state
  // for them would break this bound.
  EXPECT_LE(ResidentKiB() - resident, 1024);
#endif

  // May have to wait for the current delay to end before it is accepted, along with the queue
  // before it.
  Client after(port_);
  const auto reply = after.Get("/metrics");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(FaultTest, AnEpollSetThatCannotBeMadeAtStartEndsTheRunWithTheListenError) {
  std::FILE* out = std::tmpfile();
  Server server;
  server.SetOutput(fileno(out));
  server.GET("/metrics", WrapHandler(FakeMetrics));
  fault::FailEpollCreate(EMFILE);
  // Needs no thread, because Start is expected to return with the error instead of serving.
  const errors::Error ended = server.Start("127.0.0.1:0");
  // Taken before the reset, so that the reset cannot affect the number.
  const int calls = fault::EpollCreateCalls();
  fault::Reset();
  EXPECT_EQ(ended.Text(), "listen tcp 127.0.0.1:0: epoll_create1: too many open files");
  // Without a call the error would have come from somewhere else than the fault armed above.
  EXPECT_GT(calls, 0);
  std::fclose(out);
}

// ---- connections over the loops ----

class SpreadTest : public ServerTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(SpreadTest, ConnectionsOpenedOneAfterAnotherTakeTheLoopsInTurn) {
  const unsigned loops = GetParam();
  // 24 divides evenly by the thread counts tried, 2, 3 and 4, which gives 12, 8 and 6 connections
  // a loop.
  constexpr int kConnections = 24;
  std::mutex mu;
  // The handler runs on the thread of its connection's loop, so the thread's id tells the loops
  // apart.
  std::map<std::thread::id, int> served;  // by the loop's thread
  ASSERT_TRUE(StartServer([&](Server& s) {
    s.SetThreads(loops);
    s.GET("/metrics", WrapHandler([&](httpapi::ResponseWriter& w, const httpapi::Request& r) {
            {
              const std::lock_guard lock(mu);
              ++served[std::this_thread::get_id()];
            }
            FakeMetrics(w, r);
          }));
  }));
  for (int i = 0; i < kConnections; ++i) {
    // One connection at a time, closed before the next. Choosing the loop with the fewest open
    // ones would find them equal and could pick the same again, so the even split shows that they
    // are taken in turn.
    Client client(port_);
    ASSERT_TRUE(client.Get("/metrics").has_value()) << "connection " << i;
  }
  const std::lock_guard lock(mu);
  // A loop that served nothing has no entry at all, so the size is checked before the counts.
  ASSERT_EQ(served.size(), loops);
  for (const auto& [thread, count] : served)
    EXPECT_EQ(count, kConnections / static_cast<int>(loops));
}

INSTANTIATE_TEST_SUITE_P(Loops, SpreadTest, ::testing::Values(2u, 3u, 4u));

TEST_F(ServerTest, StopReleasesTheOpenConnectionsAndTheirRequestBytes) {
  ASSERT_TRUE(StartServer([](Server& s) { s.GET("/metrics", WrapHandler(FakeMetrics)); }));
  Client client(port_);
  // Half of a large head: held, past the connection's free part, until the rest comes.
  ASSERT_TRUE(client.Send("GET /metrics HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a')));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Sending returns before the server has read, so the test waits until the bytes are counted as
  // held.
  while (server_.HeldRequestBytes() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(server_.HeldRequestBytes(), 0u);
  // Called here and not left to TearDown, so that the counts can be read afterwards; the server
  // object itself lives on in the fixture.
  StopServer();
  EXPECT_EQ(server_.HeldRequestBytes(), 0u);
  EXPECT_EQ(server_.Connections(), 0u);
  // The client sent half a request and gets its connection closed, not left open.
  EXPECT_TRUE(client.PeerClosed());
}

}  // namespace
}  // namespace httpserver
