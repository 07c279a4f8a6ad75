// One connection, one request after another:
//
//   read ──> parse ──> route ──> answer ──> write ──> drop the body ──> next request
//    ^         │ more               (the handler has returned)      │ past the bound, Expect
//    └─────────┘                                                    v
//              │ malformed, over a limit, over the budget      close: shut the sending side,
//              └──> refuse (400, 431, 503) ──> write ────────> drain briefly, close
//
// Each step returns one outcome; Arm alone turns it into the next wait, a continuation after
// the other connections' turns, or the connection's end.
#include "session.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "answer.hpp"
#include "consolelog/output.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "listener.hpp"
#include "path.hpp"
#include "request.hpp"

namespace httpserver::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// What one read asks for at least: a whole ordinary request head.
constexpr std::size_t kReadSize = 4096;
// One turn of a connection, before the other connections of its loop get theirs.
constexpr int kRequestsPerTurn = 16;
constexpr std::size_t kBytesPerTurn = 16 * 1024;
// Body bytes (with their framing) read and dropped so that the connection can go on; a
// longer body ends the connection after the answer.
constexpr std::uint64_t kBodyLimit = 256 * 1024;
// After an answer that ends the connection: how long and how much the client may still send.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::size_t kPanicStackSize = 64 * 1024;
// A request that held this much is worth trimming the heap after.
constexpr std::size_t kLargeRequest = 128 * 1024;

// The answer to a request that could not be read: 431 for a head (or a line of the body's
// framing) past the limit, else 400: every other parse failure, an unfinished request
// included, is a malformed request.
int RefusalStatus(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  return 400;
}

// The read buffer: an ordinary request's comes from the pool, with the rest of the connection.
using ReadBuffer = boost::beast::basic_flat_buffer<PoolAllocator<char>>;

// The capacity a flat_buffer has once n more bytes are prepared in it.
std::size_t GrownCapacity(const ReadBuffer& b, std::size_t n) {
  if (n <= b.capacity() - b.size()) return b.capacity();
  return std::min(b.max_size(), std::max(2 * b.size(), b.size() + n));
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(State& state, tcp::socket socket)
      : state_(state),
        socket_(std::move(socket)),
        buffer_(kHeadLimit, PoolAllocator<char>(state.pool)),
        output_(PoolAllocator<char>(state.pool)) {
    state_.live.Opened();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    static_cast<void>(Charge(0));
    if (state_.live.Closed()) state_.trim.Want();
  }

  // Serving begins on the connection's own loop; the accepting thread goes on accepting.
  void Start() {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (!ec) Arm(Outcome::Yield);
  }
  void Cut() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  enum class Outcome {
    Go,       // the next step can run at once
    Wait,     // the socket has nothing more for now
    Writing,  // the socket has not taken all of the answer yet
    Yield,    // this turn has done its share
    Close,    // the answer is out: close gracefully
    Cut,      // end at once, without draining
  };
  enum class Phase { Head, Body };        // reading the request's head, dropping its body
  enum class After { Next, Close, Cut };  // what follows the answer once written

  struct Turn {
    int requests = kRequestsPerTurn;
    std::size_t bytes = kBytesPerTurn;
    bool Spent() const { return requests <= 0 || bytes == 0; }
  };

  void Run();
  void Arm(Outcome outcome);
  Outcome Step(Turn& turn);
  Outcome Read(Turn& turn);
  Outcome Parse();
  Outcome Answer(Turn& turn);
  After Route(const RoutePath& chosen, bool keep_alive);
  Outcome Write();
  Outcome Written();
  Outcome Refuse(int status);
  void WaitForBytes();
  void CloseGracefully();
  void WaitToDrain();
  void DrainSome();
  bool Charge(std::size_t bytes);
  std::size_t Holding(std::size_t read) const;
  std::string Peer() const;
  // The loop's own executor: a post through it takes the handler's memory from the handler's
  // allocator, which the socket's type-erased executor passes over for the heap.
  net::io_context::executor_type Loop() {
    return *socket_.get_executor().target<net::io_context::executor_type>();
  }

  State& state_;
  tcp::socket socket_;
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Head;
  bool read_next_ = false;  // the parser has seen all the buffer holds: read before parsing
  std::uint64_t dropped_ = 0;
  PoolString output_;
  After after_ = After::Next;
  std::size_t charged_ = 0;  // the bytes counted against the request budget
  std::size_t drained_ = 0;
  std::optional<net::steady_timer> drain_timer_;  // in the session's own block, not the heap
};

// One turn: steps until one has to wait, has done the turn's share, or ends the connection.
void Session::Run() {
  Turn turn;
  Outcome outcome = Outcome::Go;
  while (outcome == Outcome::Go) outcome = Step(turn);
  Arm(outcome);
}

void Session::Arm(Outcome outcome) {
  switch (outcome) {
    case Outcome::Go:
      return Run();
    case Outcome::Wait:
      return WaitForBytes();
    case Outcome::Writing:
      net::async_write(
          socket_, net::buffer(output_),
          Pooled(state_.pool, [self = shared_from_this()](const error_code& ec, std::size_t) {
            if (!ec) self->Arm(self->Written());
          }));
      return;
    case Outcome::Yield:
      net::post(Loop(), Pooled(state_.pool, [self = shared_from_this()] { self->Run(); }));
      return;
    case Outcome::Close:
      return CloseGracefully();
    case Outcome::Cut:
      return;  // the socket closes with the session, once this last handler returns
  }
}

Session::Outcome Session::Step(Turn& turn) {
  if (turn.Spent()) return Outcome::Yield;
  if (read_next_) return Read(turn);
  if (parser_ && phase_ == Phase::Head && parser_->is_header_done()) return Answer(turn);
  return Parse();
}

Session::Outcome Session::Read(Turn& turn) {
  if (buffer_.size() >= buffer_.max_size()) {
    return Refuse(431);  // a chunk-size line or trailer longer than any head may be
  }
  const std::size_t room = buffer_.max_size() - buffer_.size();
  const std::size_t n = std::min({room, std::max(kReadSize, buffer_.capacity() - buffer_.size()),
                                  std::max(turn.bytes, kReadSize)});
  if (!Charge(Holding(n))) return Refuse(503);
  error_code ec;
  const std::size_t got = socket_.read_some(buffer_.prepare(n), ec);
  buffer_.commit(got);
  turn.bytes -= std::min(turn.bytes, got);
  if (ec == net::error::would_block) return Outcome::Wait;
  if (ec == net::error::eof) {
    // The client ended its side: between requests that ends the connection quietly.
    const bool begun = parser_ && (parser_->got_some() || buffer_.size() > 0);
    if (!begun || phase_ == Phase::Body) return Outcome::Cut;
    boost::beast::error_code parsed;
    parser_->put_eof(parsed);
    return Refuse(RefusalStatus(parsed ? parsed : http::error::partial_message));
  }
  if (ec) return Outcome::Cut;
  read_next_ = false;
  return Outcome::Go;
}

// Hands the buffered bytes to the parser: the head's it keeps, the body's it drops.
Session::Outcome Session::Parse() {
  if (!parser_) {
    parser_.emplace(state_.pool);
    phase_ = Phase::Head;
    dropped_ = 0;
  }
  while (buffer_.size() > 0) {
    boost::beast::error_code ec;
    const std::size_t used = parser_->Feed(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) return Refuse(RefusalStatus(ec));
    if (phase_ == Phase::Head) {
      if (parser_->is_header_done()) return Outcome::Go;
    } else {
      dropped_ += used;
      if (parser_->is_done()) {
        parser_.reset();  // the next request begins with what is left
        phase_ = Phase::Head;
        return Outcome::Go;
      }
      // A chunk-size line that never ends counts as it waits.
      if (dropped_ + buffer_.size() > kBodyLimit) return Outcome::Close;
    }
    if (ec || used == 0) break;
  }
  // Beast's chunk parser asserts that bytes it asked more for come back longer: it is offered
  // what it has seen only with more after it.
  read_next_ = true;
  return Outcome::Go;
}

// Answers as soon as the head is parsed: no answer depends on the body. A body too long to
// drop, or one the client waits to be asked for, ends the connection after the answer.
Session::Outcome Session::Answer(Turn& turn) {
  --turn.requests;
  const bool body_follows = !parser_->is_done();
  const auto length = parser_->content_length();
  const bool close_after =
      body_follows && (parser_->ExpectsContinue() || (length && *length > kBodyLimit));
  const auto chosen = ChoosePath(parser_->Method(), parser_->Target());
  if (!chosen) return Refuse(400);
  // A large head leaves a large buffer behind; what is left in it is body or the next request.
  if (buffer_.capacity() > 2 * kReadSize && buffer_.size() <= kReadSize) buffer_.shrink_to_fit();
  after_ = Route(*chosen, !close_after);
  if (body_follows && after_ == After::Next) {
    phase_ = Phase::Body;
    parser_->Release();
  } else {
    parser_.reset();
  }
  return Write();
}

// Routes and runs the handler; the answer it leaves in the output goes out only once it has
// returned.
Session::After Session::Route(const RoutePath& chosen, bool keep_alive) {
  const RequestParser& request = *parser_;
  detail::Answer answer(output_, state_.pool,
                        AnswerRequest{request.Version(), request.Method() == "HEAD",
                                      keep_alive && request.keep_alive()});
  Response response(answer, state_.logger);
  const RouteMatch match = state_.table.router.Find(request.Method(), chosen.path);
  Context c(request, response, match.path, chosen.query, state_.logger, state_.table.error_handler);
  if (match.kind == RouteKind::MethodNotAllowed || match.kind == RouteKind::Options) {
    c.Set(kAllowKey, std::string(match.allow));
  }
  try {
    if (auto result = state_.table.Handler(match)(c); !result) {
      state_.table.error_handler(result.error(), c);
    }
  } catch (const AbortHandler&) {
    return After::Cut;  // what had gone out goes out; the rest is cut off without a word
  } catch (...) {
    state_.conn_log.Write("http: panic serving " + Peer() + ": " + DescribeCurrentException() +
                          "\n" + consolelog::StackTrace(kPanicStackSize));
    return After::Cut;
  }
  answer.Finish();
  return answer.KeepAlive() ? After::Next : After::Close;
}

// Writes the output at once as far as the socket takes it.
Session::Outcome Session::Write() {
  if (output_.empty()) return Written();
  error_code ec;
  const std::size_t sent = socket_.write_some(net::buffer(output_), ec);
  if (ec && ec != net::error::would_block) return Outcome::Cut;  // the client has gone
  output_.erase(0, sent);
  return output_.empty() ? Written() : Outcome::Writing;
}

Session::Outcome Session::Written() {
  PoolString(output_.get_allocator()).swap(output_);
  switch (after_) {
    case After::Next:
      // A client that waits for each answer has sent nothing more yet: no read to try.
      return buffer_.size() == 0 ? Outcome::Wait : Outcome::Go;
    case After::Close:
      return Outcome::Close;
    case After::Cut:
      break;
  }
  return Outcome::Cut;
}

// Every request that cannot be served ends here: before its answer with a plain-text refusal,
// then the close; once its answer is out nothing more can be said, and the connection just
// ends.
Session::Outcome Session::Refuse(int status) {
  if (phase_ == Phase::Body) return Outcome::Close;
  parser_.reset();
  WriteRefusal(output_, status);
  after_ = After::Close;
  return Write();
}

void Session::WaitForBytes() {
  read_next_ = true;
  if (buffer_.size() == 0) buffer_.shrink_to_fit();  // between requests: no buffer kept
  static_cast<void>(Charge(Holding(0)));
  socket_.async_wait(tcp::socket::wait_read,
                     Pooled(state_.pool, [self = shared_from_this()](const error_code& ec) {
                       if (!ec) self->Run();
                     }));
}

// Shuts the sending side, reads what the client still sends for a moment, then closes:
// closing with unread input would reset the connection and could destroy the last answer.
void Session::CloseGracefully() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  static_cast<void>(Charge(0));
  drain_timer_.emplace(socket_.get_executor(), kDrainTime);
  drain_timer_->async_wait(
      Pooled(state_.pool, [self = shared_from_this()](const error_code&) { self->Cut(); }));
  WaitToDrain();
}

void Session::WaitToDrain() {
  socket_.async_wait(tcp::socket::wait_read,
                     Pooled(state_.pool, [self = shared_from_this()](const error_code& ec) {
                       if (!ec) self->DrainSome();
                     }));
}

// At most a turn's bytes, so that a client that keeps sending holds no one else up.
void Session::DrainSome() {
  char sink[4096];
  for (std::size_t turn = 0; turn < kBytesPerTurn;) {
    error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(sink), ec);
    drained_ += n;
    turn += n;
    if (ec == net::error::would_block && drained_ < kDrainBytes) return WaitToDrain();
    if (ec || drained_ >= kDrainBytes) {
      drain_timer_->cancel();
      return;  // the session, and its socket, end with the last handler
    }
  }
  net::post(Loop(), Pooled(state_.pool, [self = shared_from_this()] { self->DrainSome(); }));
}

// What the connection holds for its request once n more bytes are read: the buffer and what
// the parser keeps. A head's fields take their room from the buffer as they are parsed,
// and a head that completes is answered and let go in the same turn: on top of this, each
// loop holds at most one head's worth for that moment.
std::size_t Session::Holding(std::size_t n) const {
  return GrownCapacity(buffer_, n) + (parser_ ? parser_->Held() : 0);
}

bool Session::Charge(std::size_t bytes) {
  if (!state_.budget.Move(charged_, bytes)) return false;
  // Freed memory of that size tends to stay with the heap rather than go back to the system.
  if (charged_ >= kLargeRequest && bytes < kLargeRequest) state_.trim.Want();
  charged_ = bytes;
  return true;
}

std::string Session::Peer() const {
  error_code ec;
  const auto remote = socket_.remote_endpoint(ec);
  return ec ? std::string("unknown") : FormatEndpoint(remote);
}

// A session and its shared count take one block of the pool, not the heap.
static_assert(sizeof(Session) + 32 <= BlockPool::kBlockSizes.back());

void Serve(State& state, tcp::socket socket) {
  std::allocate_shared<Session>(PoolAllocator<Session>(state.pool), state, std::move(socket))
      ->Start();
}

}  // namespace httpserver::detail
