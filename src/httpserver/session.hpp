// One connection on the event loop: read a request, route it, answer, write the answer, and
// again, until either side ends the connection. A connection waiting for its next request
// holds its socket and nothing else.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "state.hpp"

namespace httpserver::detail {

// Starts serving an accepted connection; it lives until the connection ends.
void Serve(const SessionView& view, boost::asio::ip::tcp::socket socket);

}  // namespace httpserver::detail
