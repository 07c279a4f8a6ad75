// Serving one connection on its own thread: requests one after another until either side
// closes it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "state.hpp"

namespace httpserver::detail {

// The largest request head: 1 MiB and 4096 bytes of reading slack.
inline constexpr std::uint32_t kHeadLimit = (1u << 20) + 4096;

void ServeConnection(const std::shared_ptr<State>& state, boost::asio::ip::tcp::socket& socket,
                     const std::string& peer);

// Shuts the sending side, reads what the client still sends for a moment, then closes:
// closing with unread input would reset the connection and could destroy the last answer.
void CloseGracefully(boost::asio::ip::tcp::socket& socket);

}  // namespace httpserver::detail
