#include "connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "answer.hpp"
#include "beastutil.hpp"
#include "failure.hpp"
#include "handlers.hpp"
#include "request.hpp"
#include "httpserver/path.hpp"

namespace httpserver::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// A read buffer that grew for a large head is given back between requests.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;
// After an answer that ends the connection: how long and how much the client may still send.
constexpr std::chrono::milliseconds kDrainTime{500};
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr std::size_t kPanicStackSize = 64 * 1024;

// The answer to a request that could not be read: 431, 400, or none when the connection
// itself failed or the client closed it between requests.
int RefusalStatus(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::end_of_stream) return 0;
  // Every other parse failure, an unfinished request included, is a malformed request.
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) return 400;
  return 0;
}

enum class Next { Serve, Close };

Next ServeRequest(const State& state, tcp::socket& socket, const RequestParser& request) {
  auto chosen = ChoosePath(request.Method(), request.Target());
  if (!chosen) {
    SendRefusal(socket, 400);
    return Next::Close;
  }
  Answer answer(socket, AnswerRequest{request.Version(), request.Method() == "HEAD",
                                      request.keep_alive()});
  Response response(answer, state.logger);
  const RouteMatch match = state.router.Find(request.Method(), chosen->path);
  Context c(request, response, match.path, chosen->query, state.logger, state.error_handler);
  if (match.kind == RouteKind::MethodNotAllowed || match.kind == RouteKind::Options) {
    c.Set(kAllowKey, std::string(match.allow));
  }
  if (auto result = state.Handler(match)(c); !result) state.error_handler(result.error(), c);
  if (!answer.Finish()) return Next::Close;
  return answer.KeepAlive() ? Next::Serve : Next::Close;
}

}  // namespace

void CloseGracefully(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return;
  const auto deadline = std::chrono::steady_clock::now() + kDrainTime;
  char sink[4096];
  for (std::size_t drained = 0; drained < kDrainBytes;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(socket.native_handle(), sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

void ServeConnection(const std::shared_ptr<State>& state, tcp::socket& socket,
                     const std::string& peer) {
  boost::beast::flat_buffer buffer;
  try {
    for (;;) {
      RequestParser parser;
      parser.header_limit(kHeadLimit);
      // No route reads a body, so none is too long. (boost::none trips a length check here.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      boost::beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) {
        if (const int status = RefusalStatus(ec); status != 0) {
          SendRefusal(socket, status);
          CloseGracefully(socket);
        }
        return;
      }
      if (ServeRequest(*state, socket, parser) == Next::Close) {
        CloseGracefully(socket);
        return;
      }
      if (buffer.size() == 0 && buffer.capacity() > kKeptReadBuffer) buffer.shrink_to_fit();
    }
  } catch (const AbortHandler&) {
    // The handler abandoned its answer: the connection ends without a word.
  } catch (...) {
    state->conn_log.Write("http: panic serving " + peer + ": " + DescribeCurrentException() +
                          "\n" + StackDump(kPanicStackSize));
  }
}

}  // namespace httpserver::detail
