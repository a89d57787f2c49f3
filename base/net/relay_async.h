// The byte relay of relay.h on an Asio event loop: both directions of a
// connection pair move on the loop's thread, with no thread of their own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "base/net/relay.h"

namespace base::net {

using StreamSocket = boost::asio::generic::stream_protocol::socket;

// Copies each direction until its source ends or fails, then half-closes
// its destination; completes once both directions have ended. The sockets
// stay open (the caller owns them).
boost::asio::awaitable<RelayCounts> RelayBothWaysAsync(StreamSocket& a,
                                                       StreamSocket& b);

}  // namespace base::net
