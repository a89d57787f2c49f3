// Loopback HTTP/1.1 servers for tests: a scripted origin server and a tiny
// forward proxy. Both listen on 127.0.0.1 with a port chosen by the system.
// Each connection runs on its own thread; the handler decides per request
// what goes back, including misbehaviour (garbage, stalls, early close).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cloudsdk::testutil {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // names exactly as received
  std::string body;
  size_t body_size = 0;  // also when the recorded copy left the body out
  bool chunked = false;
  int connection = 0;  // 1-based index of the connection that carried it

  // First value, name matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class LoopbackServer;

// The reply side of one request.
class Conn {
 public:
  // A complete response; Content-Length is added unless the headers carry a
  // length or a transfer encoding.
  void Reply(int status, std::string_view body, const HeaderList& headers = {},
             std::string_view reason = "");
  // False once the peer is gone.
  bool Raw(std::string_view bytes);
  // Closes the connection once the handler returns.
  void Close() { close_ = true; }
  // Sleeps until the server stops or `d` passes; true when stopped.
  bool WaitStop(std::chrono::milliseconds d);

 private:
  friend class LoopbackServer;
  Conn(LoopbackServer* server, int fd) : server_(server), fd_(fd) {}
  LoopbackServer* server_;
  int fd_;
  bool close_ = false;
};

// The handler may take the request's body (it is not used afterwards).
using Handler = std::function<void(ReceivedRequest&, Conn&)>;

class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Endpoint() const;  // "127.0.0.1:port"
  std::string Url() const;       // "http://127.0.0.1:port"
  int Connections() const { return connections_.load(); }
  std::vector<ReceivedRequest> Requests() const;
  size_t RequestCount() const;
  // Requests whose handler has not returned yet (a stall still holding its
  // caller): a caller that returned while its request is counted here gave
  // up on its own, not because the server did.
  size_t HeldRequests() const;
  // Requests() leaves out bodies larger than this (the handler still gets
  // them whole).
  void KeepBodiesUpTo(size_t n) {
    std::lock_guard lock(mu_);
    keep_body_limit_ = n;
  }

 private:
  friend class Conn;
  void AcceptLoop();
  void Serve(int fd, int index);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  std::vector<ReceivedRequest> requests_;
  size_t held_ = 0;
  size_t keep_body_limit_ = SIZE_MAX;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A forward proxy for plain HTTP: takes absolute-form requests, sends them to
// the origin they name and relays the answer.
class ForwardProxy {
 public:
  ForwardProxy();
  std::string Url() const { return server_.Url(); }
  // Absolute targets the proxy carried, in order.
  std::vector<std::string> Targets() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  LoopbackServer server_;
};

}  // namespace cloudsdk::testutil
