/*
 * Serves scripted HTTP/1.1 answers over real sockets. One thread accepts connections and starts
 * another for each, which parses a request, records a copy, calls the handler and repeats until
 * either side wants to close. Handlers answer through Conn, which writes straight to the
 * descriptor, so they can also send bytes that are no valid HTTP. mu_ guards the shared records
 * and pairs with stopping_ so that destruction can wake blocked threads before joining them. The
 * proxy is one such server whose handler asks the origin.
 */
#include "cloudsdk/testutil/loopback_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

#include "base/strings.h"

namespace cloudsdk::testutil {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool WriteFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

// Framing headers from the caller go out as given, unchecked against the body: with Content-Length
// 100 and a 5-byte body the client is left expecting 95 more. With Transfer-Encoding the body must
// already be encoded.
void Conn::Reply(int status, std::string_view body, const HeaderList& headers,
                 std::string_view reason) {
  std::string text = fmt::format(
      "HTTP/1.1 {} {}\r\n", status,
      reason.empty()
          ? std::string(bhttp::obsolete_reason(bhttp::status(status)))
          : std::string(reason));
  bool framed = false;
  for (const auto& [k, v] : headers) {
    text += k + ": " + v + "\r\n";
    framed |= base::EqualFold(k, "Content-Length") ||
              base::EqualFold(k, "Transfer-Encoding");
  }
  if (!framed) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  // A large body goes out on its own rather than copied behind the head.
  if (body.size() > 65536) {
    Raw(text);
    Raw(body);
    return;
  }
  text.append(body);
  Raw(text);
}

bool Conn::Raw(std::string_view bytes) { return WriteFd(fd_, bytes); }

// Waits with mu_ released, so other connections carry on. The destructor sets stopping_ under the
// same mutex, so a stop cannot slip in between the check and the wait.
bool Conn::WaitStop(std::chrono::milliseconds d) {
  std::unique_lock lock(server_->mu_);
  return server_->stop_cv_.wait_for(lock, d,
                                    [&] { return server_->stopping_.load(); });
}

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Shuts the sockets down first so that blocked reads and accepts return, then joins. A running
// handler is waited for, so one that stalls should do it through WaitStop.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is what adds to threads_, so it must end before the list is taken and before its
  // descriptor is closed.
  acceptor_.join();
  ::close(listen_fd_);
  // Joined without mu_, which Serve needs to update held_ and open_fds_ on its way out.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string LoopbackServer::Endpoint() const {
  return fmt::format("127.0.0.1:{}", port_);
}

std::string LoopbackServer::Url() const { return "http://" + Endpoint(); }

std::vector<ReceivedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t LoopbackServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t LoopbackServer::HeldRequests() const {
  std::lock_guard lock(mu_);
  return held_;
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Answers written piece by piece (streams) go out at once, as a real
    // server's would, not held back for the peer's delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Checked again under mu_: either the destructor finds this descriptor in open_fds_ and shuts
    // it down, or stopping_ is seen here. Otherwise a late connection could leave a thread blocked
    // in a read.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int index = ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { Serve(fd, index); });
  }
}

void LoopbackServer::Serve(int fd, int index) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  // From here sock owns fd and closes it; Conn and WriteFd only borrow the number.
  sock.assign(tcp::v4(), fd, ec);
  // Outlives the single request, as one read may already bring the start of the next.
  beast::flat_buffer buf;
  while (!stopping_) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(uint64_t(1) << 30);
    bhttp::read_header(sock, buf, parser, ec);
    if (ec) break;
    // A client that waits for leave to send its body gets it at once.
    if (base::EqualFold(parser.get()[bhttp::field::expect], "100-continue"))
      WriteFd(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // A body of known length is received straight into its string: large
    // bodies then cost one copy, not one per parser step.
    std::string direct;
    // Taken for unchunked bodies of 1 MiB or more, and only while the body bytes the parser has
    // counted match those it stored, so none go missing.
    bool read_direct =
        !parser.is_done() && !parser.chunked() && parser.content_length() &&
        *parser.content_length() >= (1u << 20) &&
        parser.content_length_remaining() &&
        *parser.content_length() - *parser.content_length_remaining() ==
            parser.get().body().size();
    if (read_direct) {
      const size_t len = size_t(*parser.content_length());
      // Filled by the socket, never zeroed first.
      direct.resize_and_overwrite(len, [&](char* p, size_t n) {
        // What the parser took along with the head comes first.
        const std::string& parsed = parser.get().body();
        size_t have = std::min(parsed.size(), n);
        std::memcpy(p, parsed.data(), have);
        // If 300 bytes of a 2,000,000-byte body already sit in buf, they are copied here and the
        // socket read asks for 1,999,700. Bytes past the body stay in buf for the next request.
        size_t buffered = std::min(buf.size(), n - have);
        asio::buffer_copy(asio::buffer(p + have, buffered), buf.data());
        buf.consume(buffered);
        have += buffered;
        if (have < n)
          have += asio::read(sock, asio::buffer(p + have, n - have), ec);
        // After a failed read this is the count that did arrive; ec then ends the loop before the
        // request is recorded.
        return have;
      });
    } else if (!parser.is_done()) {
      bhttp::read(sock, buf, parser, ec);
    }
    if (ec) break;
    auto& msg = parser.get();
    ReceivedRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()),
                               std::string(f.value()));
    }
    req.body = read_direct ? std::move(direct) : std::move(msg.body());
    req.body_size = req.body.size();
    req.chunked = msg.chunked();
    req.connection = index;
    {
      std::lock_guard lock(mu_);
      if (req.body.size() <= keep_body_limit_) {
        requests_.push_back(req);
      } else {
        // Sets the body aside while the record is copied, then gives it back for the handler. With
        // a limit of 10, a 20-byte body is recorded as body_size 20 without its bytes.
        std::string body = std::move(req.body);
        requests_.push_back(req);
        req.body = std::move(body);
      }
      ++held_;
    }
    Conn conn(this, fd);
    // Called without mu_, so the handler may stall or ask the server for its counts.
    handler_(req, conn);
    {
      std::lock_guard lock(mu_);
      --held_;
    }
    if (conn.close_ || !msg.keep_alive()) break;
  }
  {
    // Removed before the close: a closed number may be given to another socket, which the
    // destructor would then shut down.
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// The handler runs on connection threads, hence the lock. server_ is declared last, so it is
// destroyed first and joins those threads while mu_ and targets_ still exist.
ForwardProxy::ForwardProxy()
    : server_([this](const ReceivedRequest& req, Conn& conn) {
        {
          std::lock_guard lock(mu_);
          targets_.push_back(req.target);
        }
        // Absolute form: http://host:port/path?query
        std::string_view t = req.target;
        if (!t.starts_with("http://")) {
          conn.Reply(400, "absolute-form target required");
          return;
        }
        t.remove_prefix(7);
        auto slash = t.find('/');
        // What follows the scheme, say host:8080/a?b=1, splits into host:8080 and /a?b=1; without
        // a slash the path is / and without a colon the port is 80.
        std::string hostport(t.substr(0, slash));
        std::string path = slash == std::string_view::npos
                               ? "/"
                               : std::string(t.substr(slash));
        auto colon = hostport.rfind(':');
        std::string host = hostport.substr(0, colon);
        std::string port =
            colon == std::string::npos ? "80" : hostport.substr(colon + 1);

        asio::io_context io;
        tcp::resolver resolver(io);
        beast::tcp_stream stream(io);
        boost::system::error_code ec;
        auto endpoints = resolver.resolve(host, port, ec);
        if (!ec) stream.connect(endpoints, ec);
        if (ec) {
          conn.Reply(502, "proxy could not connect");
          return;
        }
        bhttp::request<bhttp::string_body> out{
            bhttp::string_to_verb(req.method), path, 11};
        for (const auto& [k, v] : req.headers) {
          // The body arrives decoded and goes out whole, so the old framing no longer fits;
          // prepare_payload sets a new length. The answer's framing is dropped below for the same
          // reason, and Reply adds its own.
          if (base::EqualFold(k, "Proxy-Connection") ||
              base::EqualFold(k, "Transfer-Encoding") ||
              base::EqualFold(k, "Content-Length"))
            continue;
          out.insert(k, v);
        }
        out.body() = req.body;
        if (!req.body.empty() || req.HasHeader("Content-Length"))
          out.prepare_payload();
        bhttp::write(stream, out, ec);
        beast::flat_buffer buf;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(64 << 20);
        if (!ec) bhttp::read(stream, buf, parser, ec);
        if (ec) {
          conn.Reply(502, "proxy read failed");
          return;
        }
        auto& res = parser.get();
        HeaderList headers;
        for (const auto& f : res) {
          if (base::EqualFold(f.name_string(), "Transfer-Encoding") ||
              base::EqualFold(f.name_string(), "Content-Length"))
            continue;
          headers.emplace_back(std::string(f.name_string()),
                               std::string(f.value()));
        }
        conn.Reply(res.result_int(), res.body(), headers,
                   std::string(res.reason()));
      }) {}

std::vector<std::string> ForwardProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

}  // namespace cloudsdk::testutil
