// Test helpers: an engine served on 127.0.0.1 at a free port, a libcurl
// client, and a raw socket exchange for malformed requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvorn/apis/webservice/engine.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/apis/webservice/server.h"

namespace halvorn::apis::webservice::testutil {

class TestServer {
 public:
  explicit TestServer(const Engine& engine, ServerOptions options = {});
  ~TestServer();

  int port() const { return server_.port(); }
  std::string URL(std::string_view path) const;
  Server& server() { return server_; }

 private:
  Server server_;
  std::jthread thread_;
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string error;                           // transport failure, else ""
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool chunked = false;  // send the body with chunked transfer encoding
  bool send_body = false;
};

Response Do(const Request& req);
Response Get(const std::string& url, std::vector<std::string> headers = {});
Response Post(const std::string& url, std::string body,
              std::vector<std::string> headers = {});

// A TCP_NODELAY connection to 127.0.0.1:`port`, or -1.
int ConnectLoopback(int port);

// Sends `bytes` on a fresh connection (then half-closes it when asked),
// and reads until the server closes or `timeout_ms` passes.
std::string RawExchange(int port, const std::string& bytes,
                        int timeout_ms = 3000, bool half_close = false);

// The code of the APIError `e` carries, or "" when it carries none.
inline std::string APIErrorCode(const base::Error& e) {
  const auto* api = e.As<error::APIError>();
  return api ? api->Code : "";
}

// A connection for keep-alive tests.
class RawConn {
 public:
  explicit RawConn(int port);
  ~RawConn();
  bool Send(const std::string& bytes);
  // Reads one response with a Content-Length body; "" on failure.
  std::string ReadResponse(int timeout_ms = 3000);
  // True when the server closed the connection within the time.
  bool WaitClosed(int timeout_ms);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace halvorn::apis::webservice::testutil
