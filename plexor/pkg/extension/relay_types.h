// Names the relay's headers share: the Asio and Beast namespaces, the JSON
// type of the wire, and the completion token of its coroutines. Everything
// of the relay runs on its single io_context thread (see
// base/sequence_checker.h): no state is touched from another thread, and
// every co_await is a point where it may have changed.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

namespace plexor::extension {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using OJson = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;

inline constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

}  // namespace plexor::extension
