// A loopback HTTP/1.1 server for tests of the clients: binds 127.0.0.1 on a
// port chosen by the system, records every request and lets each test write
// its replies, byte for byte when it needs to (streams, broken replies).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::clients::rererora::client::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;

  // First value of a header (any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // A complete reply with Content-Length; the connection stays open for the
  // next request.
  virtual void Reply(
      int status, std::string_view body,
      std::string_view content_type = "application/json",
      const std::map<std::string, std::string>& headers = {}) = 0;
  // Raw bytes; false once the peer is gone or the server stops.
  virtual bool Write(std::string_view bytes) = 0;
  // Starts a reply without length that ends when the connection closes (the
  // server closes it when the handler returns).
  virtual bool StartStream(int status = 200, std::string_view content_type =
                                                 "text/event-stream") = 0;
  // Closes the connection once the handler returns.
  virtual void CloseAfter() = 0;
  // Waits until the client closes its side, the server stops, or `timeout`
  // passes; true when the client closed.
  virtual bool WaitPeerClosed(std::chrono::milliseconds timeout) = 0;
  // True when the server is being stopped.
  virtual bool Stopping() const = 0;
};

class TestServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, Conn&)>;

  explicit TestServer(Handler handler);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  std::vector<RecordedRequest> Requests() const;
  RecordedRequest LastRequest() const;
  size_t RequestCount() const;
  // Connections accepted so far.
  size_t ConnectionCount() const;
  // Connections whose handler threads are still running.
  size_t OpenConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections (bound once, then released).
uint16_t RefusingPort();

}  // namespace halvorn::clients::rererora::client::testing
