#include "halvorn/apis/webservice/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/strings.h"

namespace halvorn::apis::webservice {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using beast::error_code;

namespace {

// Responses are buffered up to this size so that small ones go out with a
// Content-Length in one write; anything larger is streamed chunked.
constexpr size_t kStreamThreshold = 64 * 1024;
// An unread request body up to this size is skipped to keep the connection.
constexpr uint64_t kMaxDrainBytes = 256 * 1024;
// How long a closing connection waits for the client to finish sending, so
// the kernel does not reset it before the client has read our answer.
constexpr int kLingerMs = 500;

std::string errnoText(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

int toMs(std::chrono::milliseconds d) {
  return d.count() > INT32_MAX ? INT32_MAX : static_cast<int>(d.count());
}

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string reasonPhrase(int status) {
  auto reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (reason == "<unknown-status>")
    return fmt::format("status code {}", status);
  return std::string(reason);
}

std::string plainResponse(int status) {
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, text.size(), text);
}

std::string peerAddress(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  return "unknown";
}

// Calls back when a client closes its side of a connection, so the request
// running on it ends at once (an event relay stops instead of waiting for
// its next write to fail).
class GoneWatcher {
 public:
  GoneWatcher() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, stop_fd_, &ev);
    thread_ = std::jthread([this] { loop(); });
  }
  ~GoneWatcher() {
    eventfd_write(stop_fd_, 1);
    thread_.join();
    close(stop_fd_);
    close(epfd_);
  }

  uint64_t Add(int fd, std::function<void()> on_gone) {
    std::lock_guard lock(mu_);
    uint64_t id = ++next_id_;
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u64 = id;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
    entries_.emplace(id, Entry{fd, std::move(on_gone)});
    return id;
  }

  void Remove(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    entries_.erase(it);
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> on_gone;
  };

  void loop() {
    epoll_event events[64];
    while (true) {
      int n = epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) return;
        std::function<void()> fn;
        {
          std::lock_guard lock(mu_);
          auto it = entries_.find(id);
          if (it == entries_.end()) continue;
          epoll_ctl(epfd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          fn = std::move(it->second.on_gone);
          entries_.erase(it);
        }
        if (fn) fn();
      }
    }
  }

  int epfd_ = -1;
  int stop_fd_ = -1;
  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, Entry> entries_;
  std::jthread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Conn {
  int fd = -1;
  std::string remote;
  std::atomic<bool> finished{false};
  std::jthread thread;
};

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o) : engine(e), opts(o) {
    shutdown_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    kill_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::tie(base_ctx, base_cancel) =
        base::Context::WithCancel(base::Context::Background());
  }

  void serveConn(Conn& conn);
  void reapFinished();

  const Engine& engine;
  ServerOptions opts;
  std::atomic<int> listen_fd{-1};
  int port = 0;
  // Level-triggered wake-ups, written once and never read: shutdown_fd
  // releases the acceptor and idle connections, kill_fd every blocked read
  // and write.
  int shutdown_fd = -1;
  int kill_fd = -1;
  base::Context base_ctx;
  base::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};
  GoneWatcher watcher;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::unique_ptr<Conn>> conns;
  size_t active = 0;  // connections between a request's first byte and its end
};

namespace {

enum class WaitResult { kReady, kTimeout, kWoken, kError };

// Blocking I/O on a non-blocking socket with time limits and wake-ups; a
// synchronous stream for Beast's parser.
class SocketIo {
 public:
  SocketIo(int fd, Server::Impl& impl) : fd_(fd), impl_(impl) {}

  int fd() const { return fd_; }

  // Waits for the first byte of the next request.
  WaitResult WaitIdle() {
    return wait(POLLIN, toMs(impl_.opts.idle_timeout), true);
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    while (true) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      switch (wait(POLLIN, toMs(impl_.opts.read_timeout), false)) {
        case WaitResult::kReady:
          continue;
        case WaitResult::kTimeout:
          ec = beast::error::timeout;
          return 0;
        default:
          ec = boost::asio::error::operation_aborted;
          return 0;
      }
    }
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  base::Status Send(std::initializer_list<std::string_view> parts) {
    iovec iov[4];
    int count = 0;
    for (auto p : parts) {
      if (p.empty()) continue;
      iov[count].iov_base = const_cast<char*>(p.data());
      iov[count].iov_len = p.size();
      ++count;
    }
    iovec* cur = iov;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return base::Fail(errnoText("write response"), &base::kIo);
        }
        switch (wait(POLLOUT, toMs(impl_.opts.write_timeout), false)) {
          case WaitResult::kReady:
            continue;
          case WaitResult::kTimeout:
            return base::Fail("write response: timed out", &base::kIo);
          default:
            return base::Fail("write response: connection closed", &base::kIo);
        }
      }
      auto left = static_cast<size_t>(n);
      while (count > 0 && left >= cur->iov_len) {
        left -= cur->iov_len;
        ++cur;
        --count;
      }
      if (count > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + left;
        cur->iov_len -= left;
      }
    }
    return {};
  }

  // Half-closes, then reads what the client still sends for a moment, so
  // the answer is not lost to a reset.
  void LingerClose() {
    ::shutdown(fd_, SHUT_WR);
    char sink[4096];
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    while (true) {
      ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (wait(POLLIN, static_cast<int>(left.count()), false) !=
            WaitResult::kReady) {
          break;
        }
      }
    }
  }

 private:
  WaitResult wait(short events, int timeout_ms, bool idle) {
    pollfd fds[3];
    fds[0] = {fd_, events, 0};
    fds[1] = {impl_.kill_fd, POLLIN, 0};
    fds[2] = {impl_.shutdown_fd, POLLIN, 0};
    nfds_t n = idle ? 3 : 2;
    while (true) {
      int r = ::poll(fds, n, timeout_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return WaitResult::kError;
      }
      if (r == 0) return WaitResult::kTimeout;
      if (fds[1].revents != 0) return WaitResult::kWoken;
      if (idle && fds[2].revents != 0) return WaitResult::kWoken;
      return WaitResult::kReady;  // readiness or an error the next call sees
    }
  }

  int fd_;
  Server::Impl& impl_;
};

// The request body, read from the connection only when a handler asks.
class ConnBody : public RequestBody {
 public:
  ConnBody(SocketIo& io, beast::flat_buffer& buf,
           http::request_parser<http::empty_body>& header_parser,
           const ServerOptions& opts, bool has_body, bool expect_continue)
      : io_(io),
        buf_(buf),
        header_parser_(header_parser),
        opts_(opts),
        has_body_(has_body),
        expect_continue_(expect_continue) {}

  base::Result<std::string> ReadAll() override {
    if (consumed_) return base::Fail("http: request body already read");
    consumed_ = true;
    if (!has_body_) return std::string();
    if (expect_continue_) {
      auto sent = io_.Send({"HTTP/1.1 100 Continue\r\n\r\n"});
      if (!sent) {
        failed_ = true;
        return std::unexpected(std::move(sent).error());
      }
    }
    try {
      http::request_parser<http::string_body> bp(std::move(header_parser_));
      bp.body_limit(opts_.max_body_bytes);
      error_code ec;
      http::read(io_, buf_, bp, ec);
      if (ec) {
        failed_ = true;
        if (ec == http::error::body_limit) {
          return base::Fail("http: request body too large",
                            &base::kInvalidArgument);
        }
        return base::Fail(
            fmt::format("failed to read request body: {}", ec.message()),
            &base::kIo);
      }
      return std::move(bp.get().body());
    } catch (const std::exception& e) {
      failed_ = true;
      return base::Fail(
          fmt::format("failed to read request body: {}", e.what()), &base::kIo);
    }
  }

  // Whether the connection can be reused without reading much more: the
  // body was read, or what is left is small and the client is sending it.
  bool Reusable() const {
    if (consumed_) return !failed_;
    if (!has_body_) return true;
    if (expect_continue_) return false;  // the client may never send it
    auto len = header_parser_.content_length();
    return len.has_value() && *len <= kMaxDrainBytes;
  }

  // Skips an unread body; false when the connection must be closed.
  bool Drain() {
    if (consumed_) return !failed_;
    if (!Reusable()) return false;
    consumed_ = true;
    try {
      http::request_parser<http::string_body> bp(std::move(header_parser_));
      bp.body_limit(kMaxDrainBytes);
      error_code ec;
      http::read(io_, buf_, bp, ec);
      return !ec;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  SocketIo& io_;
  beast::flat_buffer& buf_;
  http::request_parser<http::empty_body>& header_parser_;
  const ServerOptions& opts_;
  bool has_body_;
  bool expect_continue_;
  bool consumed_ = false;
  bool failed_ = false;
};

// The response side of one request on the connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(SocketIo& io, bool head, bool http10,
             std::function<bool()> keep_alive_allowed,
             std::function<base::Result<HijackedConn>()> hijack)
      : io_(io),
        head_(head),
        http10_(http10),
        keep_alive_allowed_(std::move(keep_alive_allowed)),
        hijack_(std::move(hijack)) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (written_ || status <= 0) return;
    status_ = status;
  }

  void WriteHeaderNow() override { written_ = true; }

  base::Status Write(std::string_view data) override {
    if (hijacked_) return base::Fail("http: connection has been hijacked");
    if (broken_)
      return base::Fail("write response: connection closed", &base::kIo);
    WriteHeaderNow();
    size_ += static_cast<int64_t>(data.size());
    if (head_ || !bodyAllowed(status_)) return {};
    if (!committed_) {
      buf_.append(data);
      if (buf_.size() >= kStreamThreshold) return commit(false);
      return {};
    }
    return sendBody(data);
  }

  base::Status Flush() override {
    if (hijacked_) return base::Fail("http: connection has been hijacked");
    if (broken_)
      return base::Fail("write response: connection closed", &base::kIo);
    WriteHeaderNow();
    if (!committed_) return commit(false);
    return {};
  }

  base::Result<HijackedConn> Hijack() override {
    if (hijacked_) return base::Fail("http: connection has been hijacked");
    if (committed_) return base::Fail("http: response already written");
    auto conn = hijack_();
    if (conn) hijacked_ = true;
    return conn;
  }

  int Status() const override { return status_; }
  int64_t Size() const override { return written_ ? size_ : -1; }
  bool Written() const override { return written_; }

  bool hijacked() const { return hijacked_; }
  bool broken() const { return broken_; }
  bool committed() const { return committed_; }
  // Whether the response told the client the connection stays open.
  bool keep_alive() const { return keep_alive_; }

  // Sends what is still pending; after this the response is complete.
  base::Status Finish() {
    if (hijacked_ || broken_) return {};
    if (!committed_) return commit(true);
    if (chunked_) {
      auto st = io_.Send({"0\r\n\r\n"});
      if (!st) broken_ = true;
      return st;
    }
    return {};
  }

  // An exception escaped before anything went out: answer 500 instead.
  void ResetToError() {
    headers_ = Headers();
    buf_.clear();
    status_ = 500;
    size_ = 0;
    written_ = true;
  }

 private:
  base::Status commit(bool final) {
    committed_ = true;
    written_ = true;
    int status = (status_ < 100 || status_ > 999) ? 500 : status_;
    bool with_body = bodyAllowed(status);
    keep_alive_ = keep_alive_allowed_();

    std::string head = fmt::format("HTTP/1.{} {} {}\r\n", http10_ ? 0 : 1,
                                   status, reasonPhrase(status));
    if (with_body && !buf_.empty() && !headers_.Has("Content-Type")) {
      headers_.Set("Content-Type", "text/plain; charset=utf-8");
    }
    headers_.Del("Transfer-Encoding");
    headers_.Del("Connection");
    if (final) {
      if (with_body && !headers_.Has("Content-Length")) {
        headers_.Set("Content-Length", std::to_string(buf_.size()));
      }
    } else if (with_body && !headers_.Has("Content-Length")) {
      if (http10_) {
        keep_alive_ = false;  // the body ends when the connection does
      } else {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (http10_) {
      headers_.Set("Connection", "keep-alive");
    }
    for (const auto& [k, v] : headers_.entries()) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    base::Status st;
    if (chunked_ && !buf_.empty()) {
      std::string size_line = fmt::format("{:x}\r\n", buf_.size());
      st = io_.Send({head, size_line, buf_, "\r\n"});
    } else {
      st = io_.Send({head, buf_});
    }
    buf_.clear();
    buf_.shrink_to_fit();
    if (!st) broken_ = true;
    return st;
  }

  base::Status sendBody(std::string_view data) {
    if (data.empty()) return {};
    base::Status st;
    if (chunked_) {
      std::string size_line = fmt::format("{:x}\r\n", data.size());
      st = io_.Send({size_line, data, "\r\n"});
    } else {
      st = io_.Send({data});
    }
    if (!st) broken_ = true;
    return st;
  }

  SocketIo& io_;
  bool head_;
  bool http10_;
  std::function<bool()> keep_alive_allowed_;
  std::function<base::Result<HijackedConn>()> hijack_;
  Headers headers_;
  int status_ = 200;
  bool written_ = false;
  int64_t size_ = 0;
  std::string buf_;
  bool committed_ = false;
  bool chunked_ = false;
  bool keep_alive_ = true;
  bool broken_ = false;
  bool hijacked_ = false;
};

// Request target -> raw path, raw query and decoded path; false when the
// target is unusable.
bool parseTarget(std::string_view target, RequestInfo* info) {
  if (target.empty()) return false;
  if (target == "*") {
    info->raw_path = info->path = "*";
    return true;
  }
  if (base::ToLower(target.substr(0, 7)) == "http://" ||
      base::ToLower(target.substr(0, 8)) == "https://") {
    size_t scheme_end = target.find("://") + 3;
    size_t slash = target.find('/', scheme_end);
    size_t query = target.find('?', scheme_end);
    if (slash == std::string_view::npos ||
        (query != std::string_view::npos && query < slash)) {
      std::string rest(query == std::string_view::npos ? ""
                                                       : target.substr(query));
      return parseTarget("/" + rest, info);
    }
    target = target.substr(slash);
  }
  if (target.front() != '/') return false;
  target = target.substr(0, target.find('#'));
  size_t q = target.find('?');
  info->raw_path = std::string(target.substr(0, q));
  info->raw_query = q == std::string_view::npos
                        ? std::string()
                        : std::string(target.substr(q + 1));
  auto decoded = PathUnescape(info->raw_path);
  if (!decoded) return false;
  info->path = std::move(*decoded);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

void Server::Impl::serveConn(Conn& conn) {
  int fd = conn.fd;
  SocketIo io(fd, *this);
  beast::flat_buffer buf;
  bool hijacked = false;
  bool linger = false;

  // Watched once per connection: the hang-up cancels whichever request is
  // running at that moment.
  struct PeerState {
    std::mutex mu;
    base::CancelFunc cancel;
    bool gone = false;
  };
  auto peer = std::make_shared<PeerState>();
  uint64_t watch_id = watcher.Add(fd, [peer] {
    std::lock_guard lock(peer->mu);
    peer->gone = true;
    if (peer->cancel) peer->cancel();
  });
  auto setRequestCancel = [&peer](base::CancelFunc cancel) {
    std::lock_guard lock(peer->mu);
    peer->cancel = std::move(cancel);
    if (peer->gone && peer->cancel) peer->cancel();
  };

  auto setActive = [this](bool on) {
    std::lock_guard lock(mu);
    if (on) {
      ++active;
    } else {
      --active;
      cv.notify_all();
    }
  };

  try {
    while (!shutting_down.load()) {
      if (buf.size() == 0 && io.WaitIdle() != WaitResult::kReady) break;
      if (shutting_down.load()) break;
      setActive(true);
      struct ActiveGuard {
        std::function<void(bool)> f;
        ~ActiveGuard() { f(false); }
      } guard{setActive};

      http::request_parser<http::empty_body> hp;
      hp.header_limit(static_cast<uint32_t>(
          std::min<size_t>(opts.max_header_bytes, UINT32_MAX)));
      hp.body_limit(opts.max_body_bytes);  // checked against Content-Length
      error_code ec;
      http::read_header(io, buf, hp, ec);
      if (ec) {
        if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
            ec == beast::error::timeout ||
            ec == boost::asio::error::operation_aborted) {
          break;
        }
        int status = ec == http::error::header_limit ? 431
                     : ec == http::error::body_limit ? 413
                                                     : 400;
        (void)io.Send({plainResponse(status)});
        linger = true;
        break;
      }

      auto& req = hp.get();
      RequestInfo info;
      info.method = std::string(req.method_string());
      info.request_uri = std::string(req.target());
      info.remote_addr = conn.remote;
      if (!parseTarget(req.target(), &info)) {
        (void)io.Send({plainResponse(400)});
        linger = true;
        break;
      }
      for (const auto& field : req) {
        if (field.name() == http::field::host) {
          info.host = std::string(field.value());
          continue;
        }
        info.headers.Add(field.name_string(), field.value());
      }
      if (auto len = hp.content_length()) info.content_length = *len;
      info.has_body =
          hp.chunked() || (info.content_length && *info.content_length > 0);
      if (info.content_length && *info.content_length > opts.max_body_bytes) {
        (void)io.Send({plainResponse(413)});
        linger = true;
        break;
      }
      bool request_keep_alive = hp.keep_alive();
      bool http10 = req.version() < 11;
      bool expect_continue =
          !http10 &&
          base::EqualFold(
              base::TrimSpace(std::string_view(req[http::field::expect])),
              "100-continue");

      ConnBody body(io, buf, hp, opts, info.has_body, expect_continue);
      auto [rctx, cancel] = base::Context::WithCancel(base_ctx);
      setRequestCancel(cancel);

      auto keep_alive_allowed = [&] {
        return request_keep_alive && !shutting_down.load() && body.Reusable();
      };
      auto hijack = [&]() -> base::Result<HijackedConn> {
        watcher.Remove(std::exchange(watch_id, 0));
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        std::string rest(static_cast<const char*>(buf.data().data()),
                         buf.size());
        buf.consume(buf.size());
        hijacked = true;
        return HijackedConn(fd, std::move(rest));
      };
      ConnWriter writer(io, info.method == "HEAD", http10, keep_alive_allowed,
                        hijack);
      {
        RequestContext c(std::move(info), &writer, &body, rctx);
        try {
          engine.ServeHTTP(c);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "http: unhandled exception serving %s %s: %s\n",
                       c.Method().c_str(), c.Path().c_str(), e.what());
          if (!writer.committed()) writer.ResetToError();
        } catch (...) {
          std::fprintf(stderr, "http: unhandled exception serving %s %s\n",
                       c.Method().c_str(), c.Path().c_str());
          if (!writer.committed()) writer.ResetToError();
        }
      }
      setRequestCancel(nullptr);
      cancel();
      if (hijacked) break;
      (void)writer.Finish();
      if (writer.broken() || !writer.keep_alive()) {
        linger = !writer.broken();
        break;
      }
      if (!body.Drain()) {
        linger = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: connection %s failed: %s\n",
                 conn.remote.c_str(), e.what());
  }
  if (!hijacked) {
    watcher.Remove(watch_id);
    if (linger) io.LingerClose();
    ::close(fd);
  }
}

void Server::Impl::reapFinished() {
  std::list<std::unique_ptr<Conn>> done;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins outside the lock
}

// ---------------------------------------------------------------------------

Server::Server(const Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, options)) {}

Server::~Server() {
  impl_->shutting_down = true;
  eventfd_write(impl_->shutdown_fd, 1);
  eventfd_write(impl_->kill_fd, 1);
  impl_->base_cancel();
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  conns.clear();  // joins
  if (int fd = impl_->listen_fd.exchange(-1); fd >= 0) close(fd);
  close(impl_->shutdown_fd);
  close(impl_->kill_fd);
}

base::Status Server::Listen(std::string_view host, int port) {
  if (impl_->listen_fd >= 0)
    return base::Fail("http: server already listening");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string host_str(host);
  std::string port_str = std::to_string(port);
  int rc = getaddrinfo(host_str.empty() ? nullptr : host_str.c_str(),
                       port_str.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Failf("listen tcp {}:{}: {}", host, port, gai_strerror(rc));
  }
  std::string last_error = "no usable address";
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
        listen(fd, SOMAXCONN) == 0) {
      break;
    }
    last_error = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0)
    return base::Failf("listen tcp {}:{}: {}", host, port, last_error);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->port = ss.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->listen_fd = fd;
  return {};
}

int Server::port() const { return impl_->port; }

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& c : impl_->conns) n += c->finished.load() ? 0 : 1;
  return n;
}

base::Status Server::Serve() {
  Impl& s = *impl_;
  int listen_fd = s.listen_fd.load();
  if (listen_fd < 0) return base::Fail("http: server is not listening");
  while (!s.shutting_down.load()) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {s.shutdown_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, 1000);
    s.reapFinished();
    if (r < 0 && errno != EINTR) return base::Fail(errnoText("accept"));
    if (fds[1].revents != 0) break;
    if (r <= 0 || fds[0].revents == 0) continue;
    while (true) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
            errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;  // EAGAIN: drained
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(s.mu);
      if (s.conns.size() >= s.opts.max_connections) {
        std::string busy = plainResponse(503);
        (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
        ::close(fd);
        continue;
      }
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      conn->remote = peerAddress(ss);
      Conn* raw = conn.get();
      s.conns.push_back(std::move(conn));
      raw->thread = std::jthread([&s, raw] {
        s.serveConn(*raw);
        raw->finished = true;
      });
    }
  }
  // New connection attempts are refused from here on.
  if (int fd = s.listen_fd.exchange(-1); fd >= 0) close(fd);
  return base::Fail("http: Server closed", &kServerClosed);
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  s.shutting_down = true;
  eventfd_write(s.shutdown_fd, 1);
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  bool clean;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.active == 0 || ctx.Done(); });
    clean = s.active == 0;
  }
  // Whatever still runs is cut off: handlers see their context end, blocked
  // reads and writes return.
  s.base_cancel();
  eventfd_write(s.kill_fd, 1);
  if (!clean)
    return std::unexpected(ctx.Err().value_or(base::Error("shutdown")));
  return {};
}

}  // namespace halvorn::apis::webservice
