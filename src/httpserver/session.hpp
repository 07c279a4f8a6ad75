// One connection on the event loop: read a request, route it, answer, write the answer, and
// again, until either side ends the connection. A connection waiting for its next request
// holds its socket and nothing else.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "state.hpp"

namespace httpserver::detail {

// The largest request head: 1 MiB and 4096 bytes of reading slack. It bounds every other line
// a request holds whole as well: a chunk-size line with its extensions, the trailer.
inline constexpr std::uint32_t kHeadLimit = (1u << 20) + 4096;

// Starts serving an accepted connection; it lives until the connection ends.
void Serve(State& state, boost::asio::ip::tcp::socket socket);

}  // namespace httpserver::detail
