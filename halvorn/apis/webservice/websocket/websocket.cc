#include "halvorn/apis/webservice/websocket/websocket.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>

#include "base/host.h"
#include "base/strings.h"

namespace halvorn::apis::webservice::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// host[:port] of an origin such as "https://Example.test:8080".
std::string OriginHost(const std::string& origin) {
  auto scheme = origin.find("://");
  std::string rest =
      scheme == std::string::npos ? origin : origin.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

class BeastConn : public Conn {
 public:
  BeastConn(int fd, std::string remote, size_t limit, size_t byte_limit)
      : ws_(ioc_),
        remote_(std::move(remote)),
        limit_(limit),
        byte_limit_(byte_limit) {
    boost::system::error_code ec;
    auto& sock = ws_.next_layer();
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
  }

  base::Status Accept(const http::request<http::empty_body>& req) {
    boost::system::error_code ec;
    ws_.set_option(beast::websocket::stream_base::decorator(
        [](beast::websocket::response_type& res) {
          res.set(http::field::server, "halvorn");
        }));
    ws_.read_message_max(1 << 20);
    ws_.accept(req, ec);
    if (ec) return base::Fail("websocket handshake: " + ec.message());
    ws_.text(true);
    return {};
  }

  const std::string& RemoteAddr() const override { return remote_; }

  void Run() override {
    StartRead();
    ioc_.run();
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }

  bool TrySend(std::string message) override {
    {
      std::lock_guard lock(mu_);
      // Bounded in messages and in bytes (the one being written included):
      // a peer that stops reading must not pin memory. A message larger
      // than the byte bound still goes when nothing waits before it.
      if (closed_ || queue_.size() >= limit_) return false;
      if (queued_bytes_ > 0 && queued_bytes_ + message.size() > byte_limit_) {
        return false;
      }
      queued_bytes_ += message.size();
      queue_.push_back(std::move(message));
    }
    asio::post(ioc_, [this] { MaybeWrite(); });
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    asio::post(ioc_, [this] { MaybeWrite(); });
  }

 private:
  void StartRead() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t) {
      buffer_.clear();
      if (ec) {
        Shut();
        return;
      }
      StartRead();
    });
  }

  // Runs on the connection's thread only.
  void MaybeWrite() {
    if (writing_ || done_) return;
    std::unique_lock lock(mu_);
    if (queue_.empty()) {
      if (closed_) {
        lock.unlock();
        Shut();
      }
      return;
    }
    current_ = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    writing_ = true;
    ws_.async_write(
        asio::buffer(current_), [this](beast::error_code ec, size_t) {
          writing_ = false;
          {
            std::lock_guard lock(mu_);
            queued_bytes_ -= std::min(queued_bytes_, current_.size());
          }
          std::string().swap(current_);
          if (ec) {
            Shut();
            return;
          }
          MaybeWrite();
        });
  }

  void Shut() {
    if (done_) return;
    done_ = true;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    boost::system::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().cancel(ec);
  }

  asio::io_context ioc_{1};
  beast::websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::string remote_;
  size_t limit_;
  size_t byte_limit_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;  // queue_ and the message being written
  bool closed_ = false;
  // Connection thread only.
  bool writing_ = false;
  bool done_ = false;
  std::string current_;
};

}  // namespace

bool OriginAllowed(const std::string& origin, const std::string& host,
                   const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;
  if (base::EqualFold(OriginHost(origin), host)) return true;
  for (const auto& a : allowed) {
    if (base::EqualFold(a, origin)) return true;
  }
  return false;
}

base::Result<std::unique_ptr<Conn>> Upgrade(RequestContext& c,
                                            const UpgradeOptions& options) {
  if (options.loopback_listen_host &&
      !base::LoopbackHostAllowed(c.Host(), *options.loopback_listen_host)) {
    c.AbortWithStatus(403);
    return base::Failf("websocket: request host not allowed: {}", c.Host());
  }
  const std::string origin = c.GetHeader("Origin");
  if (!OriginAllowed(origin, c.Host(), options.allowed_origins)) {
    c.AbortWithStatus(403);
    return base::Failf("websocket: request origin not allowed: {}", origin);
  }
  if (!base::ContainsFold(c.GetHeader("Connection"), "upgrade") ||
      !base::EqualFold(c.GetHeader("Upgrade"), "websocket") ||
      c.Method() != "GET") {
    c.AbortWithStatus(400);
    return base::Fail(
        "websocket: the client is not using the websocket protocol");
  }

  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(c.RequestURI());
  req.version(11);
  req.set(http::field::host, c.Host());
  for (const auto& [name, value] : c.RequestHeader().entries()) {
    req.insert(name, value);
  }

  auto hijacked = c.Writer().Hijack();
  if (!hijacked) return base::Fail(hijacked.error());
  c.Abort();
  if (!hijacked->buffered().empty()) {
    return base::Fail("websocket: data sent before the handshake completed");
  }
  auto conn =
      std::make_unique<BeastConn>(hijacked->Release(), c.RemoteAddr(),
                                  options.send_queue, options.send_queue_bytes);
  TRY_STATUS(conn->Accept(req));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace halvorn::apis::webservice::websocket
