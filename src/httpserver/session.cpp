// One connection, one request after another:
//
//   Read ──> Parse ──> Answer (Route) ──> Write ──> Written ──> Read (the next request)
//     │        │ malformed, over a limit      ^         │ Close
//     │        │ or the budget                │         v
//     └────────┴──> Refuse (400, 431, 503) ───┘       Drain ⟲ ──> End (the client's end,
//                                                                   kDrainBytes, the timer)
//
// Each step returns an outcome, and Arm alone turns it into what follows:
//   Go       the next Step, in the same turn
//   Send     Write the answer or the refusal in the output
//   Wait     wait until readable ──> OnReadable ──> Run (a new turn)
//   Writing  write the rest ──> OnWritten ──> Written
//   Yield    post ──> Run, after the other connections of the loop have had their turns
//   Close    StartDrain shuts the sending side and arms the drain timer (──> OnDrainOver),
//            then Wait
//   End      End
// Every completion's error goes to End, which closes the socket: what still waits on it
// completes, and the session ends with the last of those handlers.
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
#include "errorhandler.hpp"
#include "httpserver/recover.hpp"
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
// One turn of a connection, before the other connections of its loop get theirs: so many
// requests, bytes read, answer bytes, or so long answering, whichever comes first. A scrape's
// answer is some 10 KiB and 60 µs; a gzip one far fewer bytes for twice the time. A request
// that comes in during a turn can wait for that turn and the next: 250 µs keeps that under a
// millisecond.
constexpr int kRequestsPerTurn = 16;
constexpr std::size_t kBytesPerTurn = 16 * 1024;
constexpr std::size_t kAnswerBytesPerTurn = 64 * 1024;
constexpr std::chrono::microseconds kTurnTime{250};
// Body bytes (with their framing) read and dropped so that the connection can go on; a
// longer body ends the connection after the answer.
constexpr std::uint64_t kBodyLimit = 256 * 1024;
// After an answer that ends the connection: how long and how much the client may still send.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::size_t kPanicStackSize = 64 * 1024;
// A request that held this much is worth trimming the heap after.
constexpr std::size_t kLargeRequest = 128 * 1024;

// Why a request cannot be served; Refuse answers each with its own status.
enum class Unservable {
  Malformed,   // 400: every parse failure but the ones below, an unfinished request included
  TooLarge,    // 431: a head (or a line of the body's framing) past the limit
  OverBudget,  // 503: the connections together hold all the request bytes they may
};

Unservable CauseOf(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return Unservable::TooLarge;
  }
  return Unservable::Malformed;
}

int RefusalStatus(Unservable why) {
  switch (why) {
    case Unservable::TooLarge:
      return 431;
    case Unservable::OverBudget:
      return 503;
    case Unservable::Malformed:
      break;
  }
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
  Session(const SessionView& view, tcp::socket socket)
      : view_(view),
        socket_(std::move(socket)),
        buffer_(kHeadLimit, PoolAllocator<char>(view.pool)),
        output_(view.pool) {
    view_.live.Opened();
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    ReleaseBudget();
    if (view_.live.CloseEndsBurst()) view_.trim.Want();
  }

  // Serving begins on the connection's own loop; the accepting thread goes on accepting.
  void Start() {
    error_code ec;
    socket_.non_blocking(true, ec);
    Arm(ec ? Outcome::End : Outcome::Yield);
  }

 private:
  enum class Outcome {
    Go,       // the next step can run at once
    Send,     // an answer or a refusal is ready in the output
    Wait,     // the socket has nothing more for now
    Writing,  // the socket has not taken all of the answer yet
    Yield,    // this turn has done its share
    Close,    // the answer is out: close gracefully
    End,      // end at once
  };
  // Reading the request's head, dropping its body, draining before the close.
  enum class Phase { Head, Body, Drain };
  enum class After { Next, Close, End };  // what follows the answer once written

  struct Turn {
    int requests = kRequestsPerTurn;
    std::size_t bytes = kBytesPerTurn;
    std::size_t answer_bytes = kAnswerBytesPerTurn;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();

    bool Spent() const { return requests <= 0 || bytes == 0 || answer_bytes == 0; }
    // An answer of so many bytes is ready; the clock is read once an answer.
    void Answered(std::size_t answer) {
      answer_bytes -= std::min(answer_bytes, answer);
      if (std::chrono::steady_clock::now() - began >= kTurnTime) requests = 0;
    }
  };

  void Run();
  void Continue();
  void Arm(Outcome outcome);
  void End();
  void OnReadable(const error_code& ec);
  void OnWritten(const error_code& ec);
  void OnDrainOver(const error_code& ec);
  Outcome Step();
  Outcome Read();
  Outcome Parse();
  Outcome Answer();
  After Route(const RoutePath& chosen, bool keep_alive);
  Outcome Refuse(Unservable why);
  Outcome Write();
  Outcome Written();
  bool StartDrain();
  Outcome Drain();
  void KeepOnlyWhatWaits();
  bool Charge(std::size_t bytes);
  void ReleaseBudget();
  std::size_t Holding(std::size_t read) const;
  std::string Peer() const;
  // The loop's own executor: a post through it takes the handler's memory from the handler's
  // allocator, which the socket's type-erased executor passes over for the heap.
  net::io_context::executor_type Loop() {
    return *socket_.get_executor().target<net::io_context::executor_type>();
  }

  const SessionView& view_;
  tcp::socket socket_;
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;
  Phase phase_ = Phase::Head;
  Turn turn_;
  bool read_next_ = false;  // the parser has seen all the buffer holds: read before parsing
  std::uint64_t dropped_ = 0;
  Output output_;
  After after_ = After::Next;
  std::size_t charged_ = 0;  // the bytes counted against the request budget
  std::size_t drained_ = 0;
  std::optional<net::steady_timer> drain_timer_;  // in the session's own block, not the heap
};

// A turn begins with each completion: steps until one has to wait, has done the turn's share,
// or ends the connection.
void Session::Run() {
  turn_ = Turn{};
  Continue();
}

void Session::Continue() {
  Outcome outcome = Outcome::Go;
  while (outcome == Outcome::Go) outcome = Step();
  Arm(outcome);
}

void Session::Arm(Outcome outcome) {
  switch (outcome) {
    case Outcome::Go:
      return Continue();
    case Outcome::Send:
      return Arm(Write());
    case Outcome::Wait:
      if (phase_ != Phase::Drain) KeepOnlyWhatWaits();
      socket_.async_wait(tcp::socket::wait_read,
                         Pooled(view_.pool, [self = shared_from_this()](const error_code& ec) {
                           self->OnReadable(ec);
                         }));
      return;
    case Outcome::Writing:
      net::async_write(
          socket_, output_.Unsent(),
          Pooled(view_.pool, [self = shared_from_this()](const error_code& ec, std::size_t) {
            self->OnWritten(ec);
          }));
      return;
    case Outcome::Yield:
      net::post(Loop(), Pooled(view_.pool, [self = shared_from_this()] { self->Run(); }));
      return;
    case Outcome::Close:
      if (!StartDrain()) return End();
      drain_timer_->async_wait(
          Pooled(view_.pool,
                 [self = shared_from_this()](const error_code& ec) { self->OnDrainOver(ec); }));
      return Arm(Outcome::Wait);
    case Outcome::End:
      return End();
  }
}

// Closing the socket completes whatever still waits on it; the session ends with the last.
void Session::End() {
  error_code ignored;
  if (drain_timer_) drain_timer_->cancel();
  socket_.close(ignored);
}

void Session::OnReadable(const error_code& ec) {
  if (ec) return End();
  Run();
}

void Session::OnWritten(const error_code& ec) {
  if (ec) return End();
  turn_ = Turn{};
  Arm(Written());
}

// The drain's time is over, or the drain ended first and cancelled it.
void Session::OnDrainOver(const error_code&) {
  End();
}

Session::Outcome Session::Step() {
  if (turn_.Spent()) return Outcome::Yield;
  if (phase_ == Phase::Drain) return Drain();
  if (read_next_) return Read();
  if (parser_ && phase_ == Phase::Head && parser_->is_header_done()) return Answer();
  return Parse();
}

Session::Outcome Session::Read() {
  if (buffer_.size() >= buffer_.max_size()) {
    return Refuse(Unservable::TooLarge);  // a chunk-size line or trailer longer than any head
  }
  const std::size_t room = buffer_.max_size() - buffer_.size();
  const std::size_t n = std::min({room, std::max(kReadSize, buffer_.capacity() - buffer_.size()),
                                  std::max(turn_.bytes, kReadSize)});
  if (!Charge(Holding(n))) return Refuse(Unservable::OverBudget);
  error_code ec;
  const std::size_t got = socket_.read_some(buffer_.prepare(n), ec);
  buffer_.commit(got);
  turn_.bytes -= std::min(turn_.bytes, got);
  if (ec == net::error::would_block) return Outcome::Wait;
  if (ec == net::error::eof) {
    // The client ended its side: between requests that ends the connection quietly.
    const bool begun = parser_ && (parser_->got_some() || buffer_.size() > 0);
    if (!begun || phase_ == Phase::Body) return Outcome::End;
    boost::beast::error_code parsed;
    parser_->put_eof(parsed);
    return Refuse(CauseOf(parsed ? parsed : http::error::partial_message));
  }
  if (ec) return Outcome::End;
  read_next_ = false;
  return Outcome::Go;
}

// Hands the buffered bytes to the parser: the head's it keeps, the body's it drops.
Session::Outcome Session::Parse() {
  if (!parser_) {
    parser_.emplace(view_.pool);
    phase_ = Phase::Head;
    dropped_ = 0;
  }
  while (buffer_.size() > 0) {
    boost::beast::error_code ec;
    const std::size_t used = parser_->Feed(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) return Refuse(CauseOf(ec));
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
Session::Outcome Session::Answer() {
  --turn_.requests;
  const bool body_follows = !parser_->is_done();
  const auto length = parser_->content_length();
  const bool close_after =
      body_follows && (parser_->ExpectsContinue() || (length && *length > kBodyLimit));
  const auto chosen = ChoosePath(parser_->Method(), parser_->Target());
  if (!chosen) return Refuse(Unservable::Malformed);
  // A large head leaves a large buffer behind; what is left in it is body or the next request.
  if (buffer_.capacity() > 2 * kReadSize && buffer_.size() <= kReadSize) buffer_.shrink_to_fit();
  after_ = Route(*chosen, !close_after);
  turn_.Answered(output_.Size());
  if (body_follows && after_ == After::Next) {
    phase_ = Phase::Body;
    parser_->Release();
  } else {
    parser_.reset();
  }
  return Outcome::Send;
}

// Routes and runs the handler; the answer it leaves in the output goes out only once it has
// returned.
Session::After Session::Route(const RoutePath& chosen, bool keep_alive) {
  const RequestParser& request = *parser_;
  detail::Answer answer(output_, view_.pool,
                        AnswerRequest{request.Version(), request.Method() == "HEAD",
                                      keep_alive && request.keep_alive()});
  Response response(answer, view_.logger);
  const RouteMatch match = view_.routes.Find(request.Method(), chosen.path);
  Context c(request, response, match.path, chosen.query, view_.logger, view_.routes.ErrorHandler());
  if (match.kind == RouteKind::MethodNotAllowed || match.kind == RouteKind::Options) {
    c.Set(kAllowKey, std::string(match.allow));
  }
  try {
    if (auto result = view_.routes.Handler(match)(c); !result) {
      view_.routes.ErrorHandler()(result.error(), c);
    }
  } catch (const AbortHandler&) {
    return After::End;  // what had gone out goes out; the rest is cut off without a word
  } catch (...) {
    view_.conn_log.Write("http: panic serving " + Peer() + ": " + DescribeCurrentException() +
                         "\n" + consolelog::StackTrace(kPanicStackSize));
    return After::End;
  }
  answer.Finish();
  return answer.KeepAlive() ? After::Next : After::Close;
}

// Every request that cannot be served ends here: before its answer with a plain-text refusal,
// then the close; once its answer is out nothing more can be said, and the connection just
// ends.
Session::Outcome Session::Refuse(Unservable why) {
  if (phase_ == Phase::Body) return Outcome::Close;
  parser_.reset();
  WriteRefusal(output_, RefusalStatus(why));
  after_ = After::Close;
  return Outcome::Send;
}

// Writes the output at once as far as the socket takes it, its pieces in one system call.
Session::Outcome Session::Write() {
  if (output_.Sent()) return Written();
  error_code ec;
  const std::size_t sent = socket_.write_some(output_.Unsent(), ec);
  if (ec && ec != net::error::would_block) return Outcome::End;  // the client has gone
  output_.Consume(sent);
  return output_.Sent() ? Written() : Outcome::Writing;
}

Session::Outcome Session::Written() {
  output_.Clear();
  switch (after_) {
    case After::Next:
      // A client that waits for each answer has sent nothing more yet: no read to try.
      return buffer_.size() == 0 ? Outcome::Wait : Outcome::Go;
    case After::Close:
      return Outcome::Close;
    case After::End:
      break;
  }
  return Outcome::End;
}

// Shuts the sending side and lets go of the request: closing with unread input would reset the
// connection and could destroy the last answer, so what the client still sends is read for a
// moment first. False when the socket is beyond that.
bool Session::StartDrain() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return false;
  phase_ = Phase::Drain;
  parser_.reset();
  buffer_.clear();
  buffer_.shrink_to_fit();
  ReleaseBudget();
  drain_timer_.emplace(socket_.get_executor(), kDrainTime);
  return true;
}

// A turn's bytes at a time, so that a client that keeps sending holds no one else up.
Session::Outcome Session::Drain() {
  char sink[4096];
  error_code ec;
  const std::size_t n = socket_.read_some(net::buffer(sink), ec);
  drained_ += n;
  turn_.bytes -= std::min(turn_.bytes, n);
  if (drained_ >= kDrainBytes || (ec && ec != net::error::would_block)) return Outcome::End;
  return ec ? Outcome::Wait : Outcome::Go;
}

// Between requests the connection keeps no buffer, and what it keeps is counted.
void Session::KeepOnlyWhatWaits() {
  read_next_ = true;
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  // Only ever less than was charged, or parser storage grown from bytes already counted: a
  // budget full meanwhile leaves that uncounted until the next read, which is refused then.
  static_cast<void>(Charge(Holding(0)));
}

// What the connection holds for its request once n more bytes are read: the buffer and what
// the parser keeps. A head's fields take their room from the buffer as they are parsed,
// and a head that completes is answered and let go in the same turn: on top of this, each
// loop holds at most one head's worth for that moment.
std::size_t Session::Holding(std::size_t n) const {
  return GrownCapacity(buffer_, n) + (parser_ ? parser_->Held() : 0);
}

void Session::ReleaseBudget() {
  static_cast<void>(Charge(0));  // giving back never fails
}

bool Session::Charge(std::size_t bytes) {
  if (!view_.budget.Move(charged_, bytes)) return false;
  // Freed memory of that size tends to stay with the heap rather than go back to the system.
  if (charged_ >= kLargeRequest && bytes < kLargeRequest) view_.trim.Want();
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

void Serve(const SessionView& view, tcp::socket socket) {
  std::allocate_shared<Session>(PoolAllocator<Session>(view.pool), view, std::move(socket))
      ->Start();
}

}  // namespace httpserver::detail
