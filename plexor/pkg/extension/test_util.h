// Loopback clients for the relay's tests: a WebSocket peer with timed reads
// and a plain HTTP request helper. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "plexor/pkg/extension/relay.h"
#include "plexor/pkg/extension/relay_types.h"

namespace plexor::extension::testing {

using Json = OJson;
using namespace std::chrono_literals;

class WsPeer {
 public:
  // Connects and completes the handshake; nullptr when refused (the HTTP
  // status of a refusal lands in *status).
  static std::unique_ptr<WsPeer> Connect(
      int port, const std::string& target,
      std::map<std::string, std::string> headers = {}, int* status = nullptr,
      int rcvbuf = 0) {
    auto p = std::unique_ptr<WsPeer>(new WsPeer());
    beast::error_code ec;
    tcp::socket& sock = p->ws_.next_layer();
    sock.open(tcp::v4(), ec);
    if (rcvbuf > 0)
      sock.set_option(net::socket_base::receive_buffer_size(rcvbuf), ec);
    sock.connect(
        {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
        ec);
    if (ec) return nullptr;
    p->ws_.set_option(websocket::stream_base::decorator(
        [headers](websocket::request_type& req) {
          for (auto& [k, v] : headers) req.set(k, v);
        }));
    p->ws_.read_message_max(256u << 20);
    websocket::response_type res;
    std::string host = headers.count("Host")
                           ? headers["Host"]
                           : "127.0.0.1:" + std::to_string(port);
    p->ws_.handshake(res, host, target, ec);
    if (status) *status = static_cast<int>(res.result_int());
    if (ec) return nullptr;
    return p;
  }

  void Send(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    bool done = false;
    beast::error_code result;
    ws_.async_write(net::buffer(text), [&](beast::error_code ec, size_t) {
      done = true;
      result = ec;
    });
    ioc_.restart();
    while (!done && ioc_.run_one_for(5s) > 0) {
    }
    ASSERT_TRUE(done) << "write did not finish";
  }
  void SendJson(const Json& j) { Send(j.dump()); }

  // The next text message, or nullopt on time-out or close.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (inbox_.empty() && !closed_) {
      startRead();
      ioc_.restart();
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= 0s) break;
      if (ioc_.run_one_for(left) == 0) break;
    }
    if (inbox_.empty()) return std::nullopt;
    std::string s = std::move(inbox_.front());
    inbox_.pop_front();
    return s;
  }
  Json ReadJson(std::chrono::milliseconds timeout = 5s) {
    auto s = Read(timeout);
    if (!s) return Json();  // null: nothing came
    Json j = Json::parse(*s, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << *s;
    return j;
  }
  // Waits for the connection to end; true when it did within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) {
      inbox_.clear();
      Read(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
    }
    return closed_;
  }
  // Sends a close frame with `code` and waits for the peer's answer, whose
  // code close_reason() then holds.
  bool Close(uint16_t code) {
    bool done = false;
    beast::error_code result;
    ws_.async_close(websocket::close_reason(code), [&](beast::error_code ec) {
      done = true;
      result = ec;
    });
    ioc_.restart();
    while (!done && ioc_.run_one_for(5s) > 0) {
    }
    closed_ = true;
    return done && !result;
  }
  bool closed() const { return closed_; }
  websocket::close_reason close_reason() const { return ws_.reason(); }
  beast::error_code close_error() const { return close_ec_; }
  tcp::socket& socket() { return ws_.next_layer(); }

 private:
  WsPeer() : ws_(ioc_) {}
  void startRead() {
    if (reading_ || closed_) return;
    reading_ = true;
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      reading_ = false;
      if (ec) {
        closed_ = true;
        close_ec_ = ec;
        return;
      }
      inbox_.push_back(beast::buffers_to_string(buf_.data()));
      buf_.consume(buf_.size());
    });
  }

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> inbox_;
  bool reading_ = false;
  bool closed_ = false;
  beast::error_code close_ec_;
};

// An extension that reads what the relay sends at a fixed rate, as a real one
// under load does, with a receive buffer of a few reads so that the relay
// meets that rate. Rate 0: it reads nothing. It answers with frames of its
// own; the WebSocket peer only makes the handshake.
class SlowExtension {
 public:
  static std::unique_ptr<SlowExtension> Connect(int port,
                                                size_t bytes_per_second) {
    int rcvbuf = static_cast<int>(
        std::max<size_t>(16 * 1024, bytes_per_second / kTicksPerSecond * 4));
    auto peer = WsPeer::Connect(port, "/extension", {}, nullptr, rcvbuf);
    if (!peer) return nullptr;
    return std::unique_ptr<SlowExtension>(
        new SlowExtension(std::move(peer), bytes_per_second));
  }
  ~SlowExtension() {
    stop_ = true;
    reader_.join();
  }

  // The next text frame from the relay; nullopt after `timeout` or once the
  // connection has ended.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return std::nullopt;
    std::string f = std::move(frames_.front());
    frames_.pop_front();
    return f;
  }
  // True once the relay closed the connection, within `timeout`.
  bool WaitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  // A text frame, masked with the key 0 so that the payload goes as it is.
  void Send(std::string_view text) {
    std::string f = "\x81";
    size_t n = text.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      for (int shift : {8, 0}) f.push_back(static_cast<char>(n >> shift));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int shift = 56; shift >= 0; shift -= 8)
        f.push_back(static_cast<char>(n >> shift));
    }
    f.append(4, '\0');
    f.append(text);
    for (size_t at = 0; at < f.size();) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      ssize_t k = ::send(fd_, f.data() + at, f.size() - at,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0 && errno != EAGAIN && errno != EINTR) return;
      if (k > 0) at += static_cast<size_t>(k);
    }
  }

 private:
  SlowExtension(std::unique_ptr<WsPeer> peer, size_t rate)
      : peer_(std::move(peer)),
        fd_(peer_->socket().native_handle()),
        rate_(rate),
        reader_([this] { readLoop(); }) {}

  static constexpr size_t kTicksPerSecond = 100;

  // At each tick, at most the rate's share.
  void readLoop() {
    const size_t chunk = rate_ / kTicksPerSecond;
    std::string in;
    std::string buf(std::max<size_t>(chunk, 1), '\0');
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      next += std::chrono::microseconds(1000000 / kTicksPerSecond);
      std::this_thread::sleep_until(next);
      if (chunk == 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;
      in.append(buf.data(), static_cast<size_t>(n));
      if (!takeFrames(in)) break;
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // Moves the whole frames at the front of `in` to frames_; false after a
  // close frame. The relay's frames are unmasked and unfragmented.
  bool takeFrames(std::string& in) {
    size_t used = 0;
    bool open = true;
    for (;;) {
      std::string_view f = std::string_view(in).substr(used);
      if (f.size() < 2) break;
      auto byte = [&](size_t i) { return static_cast<uint8_t>(f[i]); };
      uint64_t len = byte(1) & 0x7f;
      size_t at = 2;
      if (len >= 126) {
        size_t width = len == 126 ? 2 : 8;
        if (f.size() < 2 + width) break;
        len = 0;
        for (size_t i = 0; i < width; ++i) len = len << 8 | byte(2 + i);
        at += width;
      }
      if (f.size() < at + len) break;
      int opcode = byte(0) & 0x0f;
      std::lock_guard lock(mu_);
      if (opcode == 1) {
        frames_.emplace_back(f.substr(at, len));
        cv_.notify_all();
      }
      used += at + len;
      if (opcode == 8) {
        open = false;
        break;
      }
    }
    in.erase(0, used);
    return open;
  }

  std::unique_ptr<WsPeer> peer_;
  int fd_;
  size_t rate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

inline HttpAnswer HttpRequest(int port, http::verb method,
                              const std::string& target,
                              std::map<std::string, std::string> headers = {},
                              const std::string& body = "") {
  net::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(
      {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  if (!body.empty() || method == http::verb::post) req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  if (method == http::verb::head) parser.skip(true);
  http::read(sock, buf, parser);
  auto res = parser.release();
  HttpAnswer a;
  a.status = static_cast<int>(res.result_int());
  a.body = res.body();
  for (auto& f : res)
    a.headers[std::string(f.name_string())] = std::string(f.value());
  return a;
}

// A relay on its own thread, on a free port, with its files in a temp dir.
class RelayUnderTest {
 public:
  explicit RelayUnderTest(RelayOptions opts) {
    opts.port = opts.port == 19228 ? 0 : opts.port;
    server_ = std::make_unique<RelayServer>(opts);
    auto st = server_->Listen();
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    port_ = server_->port();
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~RelayUnderTest() {
    server_->Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<RelayServer> server_;
  std::thread thread_;
  int port_ = 0;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "plexor-test-XXXXXX")
            .string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace plexor::extension::testing
