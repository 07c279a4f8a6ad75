#include "session.hpp"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include "answer.hpp"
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
// Pipelined requests served in one go before other connections get their turn.
constexpr int kRequestsPerTurn = 16;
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
        buffer_(kHeadLimit, PoolAllocator<char>(state.pool)) {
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
    if (!ec) {
      net::post(socket_.get_executor(),
                Pooled(state_.pool, [self = shared_from_this()] { self->Next(); }));
    }
  }
  void Cut() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  enum class Parsed { Request, More, Refused };
  enum class Read { Got, Later, Ended };
  enum class After { Next, Close, Cut };  // Cut: close at once, without draining

  void Next();
  Parsed Parse();
  Read ReadSome();
  void WaitForBytes();
  bool Respond();
  After Route(std::string& output);
  bool Write(After after);
  bool Written(After after);
  void Refuse(int status);
  void CloseGracefully();
  void WaitToDrain();
  void DrainSome();
  bool Charge(std::size_t capacity);
  std::string Peer() const;

  State& state_;
  tcp::socket socket_;
  ReadBuffer buffer_;
  std::optional<RequestParser> parser_;
  std::string output_;
  std::size_t charged_ = 0;  // the buffer capacity counted against the request budget
  bool offered_ = false;     // the parser has seen all the buffer holds and asked for more
  std::size_t drained_ = 0;
  std::unique_ptr<net::steady_timer> drain_timer_;
};

// Serves what the buffer holds and what the socket has, until the socket has nothing more for
// now (then waits for it) or the connection ends.
void Session::Next() {
  for (int served = 0; served < kRequestsPerTurn;) {
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(kHeadLimit);
      // No route reads a body, so none is too long. (boost::none trips a length check here.)
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
      offered_ = false;
    }
    // The parser is offered what it has seen only with more bytes after it: Beast's chunk
    // parser asserts that a final chunk it asked more for comes back longer.
    switch (offered_ ? Parsed::More : Parse()) {
      case Parsed::Request:
        if (!Respond()) return;
        // A client that waits for each answer has sent nothing more yet: no read to try.
        if (buffer_.size() == 0) return WaitForBytes();
        ++served;
        continue;
      case Parsed::Refused:
        return;
      case Parsed::More:
        offered_ = true;
        break;
    }
    switch (ReadSome()) {
      case Read::Got:
        offered_ = false;
        continue;
      case Read::Later:
        return WaitForBytes();
      case Read::Ended:
        return;
    }
  }
  net::post(socket_.get_executor(),
            Pooled(state_.pool, [self = shared_from_this()] { self->Next(); }));
}

// Hands the buffered bytes to the parser, which keeps what it copies and drops body bytes.
Session::Parsed Session::Parse() {
  while (buffer_.size() > 0) {
    boost::beast::error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec && ec != http::error::need_more) {
      Refuse(RefusalStatus(ec));
      return Parsed::Refused;
    }
    if (parser_->is_done()) return Parsed::Request;
    if (ec || used == 0) return Parsed::More;
  }
  return Parsed::More;
}

Session::Read Session::ReadSome() {
  if (buffer_.size() >= buffer_.max_size()) {
    Refuse(431);  // a chunk-size line or trailer longer than any head may be
    return Read::Ended;
  }
  const std::size_t room = buffer_.max_size() - buffer_.size();
  const std::size_t n = std::min(room, std::max(kReadSize, buffer_.capacity() - buffer_.size()));
  if (!Charge(GrownCapacity(buffer_, n))) {
    Refuse(503);
    return Read::Ended;
  }
  error_code ec;
  const std::size_t got = socket_.read_some(buffer_.prepare(n), ec);
  buffer_.commit(got);
  if (ec == net::error::would_block) return Read::Later;
  if (ec == net::error::eof) {
    // The client ended its side: between requests that ends the connection quietly.
    if (parser_->got_some() || buffer_.size() > 0) {
      boost::beast::error_code parsed;
      parser_->put_eof(parsed);
      Refuse(RefusalStatus(parsed ? parsed : http::error::partial_message));
    }
    return Read::Ended;
  }
  return ec ? Read::Ended : Read::Got;
}

void Session::WaitForBytes() {
  if (buffer_.size() == 0) {
    // Between requests a connection keeps no buffer.
    buffer_.shrink_to_fit();
    static_cast<void>(Charge(0));
  }
  socket_.async_wait(tcp::socket::wait_read,
                     Pooled(state_.pool, [self = shared_from_this()](const error_code& ec) {
                       if (!ec) self->Next();
                     }));
}

// Answers the parsed request; true when the answer is out and the connection goes on.
bool Session::Respond() {
  const After after = Route(output_);
  parser_.reset();
  return Write(after);
}

Session::After Session::Route(std::string& output) {
  const RequestParser& request = *parser_;
  auto chosen = ChoosePath(request.Method(), request.Target());
  if (!chosen) {
    output = Refusal(400);
    return After::Close;
  }
  Answer answer(output,
                AnswerRequest{request.Version(), request.Method() == "HEAD", request.keep_alive()});
  Response response(answer, state_.logger);
  const RouteMatch match = state_.table.router.Find(request.Method(), chosen->path);
  Context c(request, response, match.path, chosen->query, state_.logger,
            state_.table.error_handler);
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
                          "\n" + StackDump(kPanicStackSize));
    return After::Cut;
  }
  answer.Finish();
  return answer.KeepAlive() ? After::Next : After::Close;
}

// Writes the output, at once as far as the socket takes it, the rest when it can; true when
// all of it is out and the connection goes on.
bool Session::Write(After after) {
  std::size_t sent = 0;
  if (!output_.empty()) {
    error_code ec;
    sent = socket_.write_some(net::buffer(output_), ec);
    if (ec && ec != net::error::would_block) return false;  // the client has gone
  }
  if (sent == output_.size()) return Written(after);
  net::async_write(
      socket_, net::buffer(output_.data() + sent, output_.size() - sent),
      Pooled(state_.pool, [self = shared_from_this(), after](const error_code& ec, std::size_t) {
        if (!ec && self->Written(after)) self->Next();
      }));
  return false;
}

bool Session::Written(After after) {
  std::string().swap(output_);
  switch (after) {
    case After::Next:
      return true;
    case After::Close:
      CloseGracefully();
      break;
    case After::Cut:
      break;  // the socket closes with the session
  }
  return false;
}

void Session::Refuse(int status) {
  output_ = Refusal(status);
  static_cast<void>(Write(After::Close));
}

// Shuts the sending side, reads what the client still sends for a moment, then closes:
// closing with unread input would reset the connection and could destroy the last answer.
void Session::CloseGracefully() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  buffer_.clear();
  buffer_.shrink_to_fit();
  static_cast<void>(Charge(0));
  drain_timer_ = std::make_unique<net::steady_timer>(socket_.get_executor(), kDrainTime);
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

void Session::DrainSome() {
  char sink[4096];
  for (;;) {
    error_code ec;
    const std::size_t n = socket_.read_some(net::buffer(sink), ec);
    drained_ += n;
    if (ec == net::error::would_block && drained_ < kDrainBytes) break;
    if (ec || drained_ >= kDrainBytes) {
      drain_timer_->cancel();
      return;  // the session, and its socket, end with the last handler
    }
  }
  WaitToDrain();
}

bool Session::Charge(std::size_t capacity) {
  if (!state_.budget.Move(charged_, capacity)) return false;
  // Freed memory of that size tends to stay with the heap rather than go back to the system.
  if (charged_ >= kLargeRequest && capacity < kLargeRequest) state_.trim.Want();
  charged_ = capacity;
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
