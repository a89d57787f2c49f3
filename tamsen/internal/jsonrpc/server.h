// The guest's JSON-RPC 2.0 server: one request per line on each connection,
// handled strictly in arrival order, one thread per connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/net/line_conn.h"
#include "base/net/socket.h"
#include "base/task_group.h"

namespace tamsen::jsonrpc {

// A refusal or failure that a method answers with.
struct Error {
  int code;
  std::string message;
};

using Result = std::expected<base::OrderedJson, Error>;

// Gets the request's "params", or nullptr when it sent none.
using Handler = std::function<Result(const base::Json* params)>;

// The longest request line, its LF included.
inline constexpr size_t kMaxLine = 1 << 20;

class Server {
 public:
  Server();
  // Closes the open connections and waits for their threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stores `handler` under `method`, replacing an earlier one.
  void Register(std::string method, Handler handler);

  // Accepts connections until accepting fails, and returns that failure.
  base::Error Serve(base::net::Listener& listener);

  // Serves one connection on the calling thread until it ends.
  void HandleConn(base::net::LineConn& conn);

  // The reply line (without LF) to one request line, or nullopt for a
  // notification.
  std::optional<std::string> HandleMessage(std::string_view line) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Handler, std::less<>> handlers_;

  std::mutex conns_mu_;
  bool closing_ = false;
  std::set<base::net::LineConn*> conns_;
  base::TaskGroup tasks_;
};

}  // namespace tamsen::jsonrpc
