/*
 * Implements the loopback server with blocking sockets and threads. One thread accepts connections
 * and gives each its own thread, which parses a request, records it, runs the test's handler and
 * repeats until the connection is to close. The handler writes its reply straight to the socket
 * through `Conn`. `mu` guards the records, lists and counters shared by these threads and the
 * getters, while the atomic `stopping` tells them all to finish.
 */
#include "halvorn/clients/rererora/client/testserver/test_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <list>
#include <mutex>
#include <thread>

namespace halvorn::clients::rererora::client::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Changes ASCII letters only, whatever the locale: 'A' (65) + 32 is 'a' (97).
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

const char* Reason(int status) {
  // Beast returns a view of a string literal, so its data can be used as a C string.
  return http::obsolete_reason(static_cast<http::status>(status)).data();
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() || it->second.empty() ? "" : it->second.front();
}

// Tells a header sent with an empty value from one not sent; `Header` gives "" for both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  return headers.count(Lower(name)) > 0;
}

struct TestServer::Impl {
  struct Connection : Conn {
    Connection(Impl& server, tcp::socket s)
        : server(server), sock(std::move(s)) {}

    void Reply(int status, std::string_view body, std::string_view content_type,
               const std::map<std::string, std::string>& headers) override {
      std::string head =
          "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
      if (!content_type.empty())
        head += "Content-Type: " + std::string(content_type) + "\r\n";
      for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      Write(head + std::string(body));
    }

    bool Write(std::string_view bytes) override {
      boost::system::error_code ec;
      // Blocks until all the bytes are sent or the socket fails, which includes the shutdown done
      // by `~Impl`.
      asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
      return !ec;
    }

    bool StartStream(int status, std::string_view content_type) override {
      // The reply carries no length, so the client can only learn its end from the connection
      // closing.
      close_after = true;
      std::string head =
          "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
      head += "Content-Type: " + std::string(content_type) +
              "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
      return Write(head);
    }

    void CloseAfter() override { close_after = true; }

    bool WaitPeerClosed(std::chrono::milliseconds timeout) override {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!server.stopping.load()) {
        pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
        // Waits in slices of 20 ms so that `stopping` and the deadline are noticed while the
        // client is quiet.
        int n = ::poll(&p, 1, 20);
        if (n > 0) {
          // POLLRDHUP reports the client's close even when unread bytes are still queued ahead of
          // it.
          if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
          char c;
          // Peeks, so a byte of a following request stays in the socket for `Serve` to parse; 0
          // means an orderly close.
          ssize_t r =
              ::recv(sock.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (r == 0) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
      }
      return false;
    }

    bool Stopping() const override { return server.stopping.load(); }

    Impl& server;
    tcp::socket sock;
    bool close_after = false;
  };

  explicit Impl(Handler h) : handler(std::move(h)), acceptor(io) {
    // Port 0 lets the system choose; the real number is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    accept_thread = std::jthread([this] { AcceptLoop(); });
  }

  ~Impl() {
    // Set before the shutdown, so that the accept loop finds it when its blocked call fails and
    // leaves instead of retrying.
    stopping.store(true);
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Joined first, so no connection can be added after the sweep below.
    if (accept_thread.joinable()) accept_thread.join();
    {
      std::lock_guard lock(mu);
      // Wakes the threads blocked in a read or write on these sockets.
      for (auto& c : conns) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
    }
    std::list<std::jthread> to_join;
    {
      std::lock_guard lock(mu);
      // The threads are moved out and joined without the lock, because each one takes `mu` as it
      // ends; joining under it would deadlock.
      to_join.swap(threads);
    }
    for (auto& t : to_join) t.join();
    boost::system::error_code ec;
    acceptor.close(ec);
  }

  void AcceptLoop() {
    while (!stopping.load()) {
      boost::system::error_code ec;
      tcp::socket s(io);
      acceptor.accept(s, ec);
      if (ec) {
        if (stopping.load()) return;
        // Keeps a lasting accept error from turning into a busy loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      auto conn = std::make_shared<Connection>(*this, std::move(s));
      std::lock_guard lock(mu);
      if (stopping.load()) {
        ::shutdown(conn->sock.native_handle(), SHUT_RDWR);
        return;
      }
      ++accepted;
      ++open;
      conns.push_back(conn);
      // The thread holds its own reference to the connection, which stays alive after it has left
      // `conns`. Finished threads remain in `threads` until the destructor joins them.
      threads.emplace_back([this, conn] {
        Serve(*conn);
        boost::system::error_code ignored;
        conn->sock.shutdown(tcp::socket::shutdown_both, ignored);
        std::lock_guard l(mu);
        conns.remove(conn);
        --open;
      });
    }
  }

  void Serve(Connection& c) {
    // Outlives the loop's rounds because a read may take in bytes of the next request, which must
    // not be lost.
    beast::flat_buffer buf;
    while (!stopping.load()) {
      // A parser handles a single message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(size_t{512} << 20);
      parser.header_limit(1 << 20);
      boost::system::error_code ec;
      http::read(c.sock, buf, parser, ec);
      // Also the normal way out, when the client closes or the server shuts the socket down.
      if (ec) return;
      const auto& msg = parser.get();
      RecordedRequest r;
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      for (const auto& f : msg) {
        // Repeated headers collect under one lower-case name, in the order sent.
        r.headers[Lower(f.name_string())].emplace_back(f.value());
      }
      r.body = msg.body();
      {
        std::lock_guard lock(mu);
        // Recorded before the handler runs, so tests can see a request whose reply is still under
        // way.
        requests.push_back(r);
      }
      // Called without `mu`: handlers may block for minutes, and the getters and other connections
      // must go on meanwhile.
      handler(r, c);
      if (c.close_after || !msg.keep_alive()) return;
    }
  }

  Handler handler;
  // Declared before `acceptor`, which is built from it. It is never run, as all socket calls here
  // are blocking.
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::list<std::shared_ptr<Connection>> conns;
  std::list<std::jthread> threads;
  size_t accepted = 0;
  size_t open = 0;
  std::jthread accept_thread;
};

TestServer::TestServer(Handler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {}
// Defined here, where `Impl` is complete, as the `unique_ptr` needs to delete it.
TestServer::~TestServer() = default;

uint16_t TestServer::port() const { return impl_->port; }
std::string TestServer::URL() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the caller can read it while new requests arrive.
  return impl_->requests;
}

RecordedRequest TestServer::LastRequest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.empty() ? RecordedRequest{} : impl_->requests.back();
}

size_t TestServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

size_t TestServer::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

size_t TestServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

uint16_t RefusingPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Has to be read before the close, after which the socket has no endpoint to ask.
  uint16_t p = a.local_endpoint().port();
  a.close();
  return p;
}

}  // namespace halvorn::clients::rererora::client::testing
