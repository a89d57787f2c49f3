// Loopback clients for the relay's tests: a WebSocket peer with timed reads
// and a plain HTTP request helper. Test-only. Their waits default to
// kPatience: long enough for a busy machine, they only end a failing test;
// a test that asserts that nothing comes names its own, short, wait.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "plexor/pkg/extension/relay.h"
#include "plexor/pkg/extension/relay_types.h"
#include "testing/extension/paced_reader.h"
#include "testing/process/process.h"

namespace plexor::extension::testing {

using Json = OJson;
using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kPatience = 30s;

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
    // One frame a message, as the common CDP clients send.
    p->ws_.auto_fragment(false);
    websocket::response_type res;
    std::string host = headers.count("Host")
                           ? headers["Host"]
                           : "127.0.0.1:" + std::to_string(port);
    p->ws_.handshake(res, host, target, ec);
    if (status) *status = static_cast<int>(res.result_int());
    if (ec) return nullptr;
    return p;
  }

  // `patience`: how long the relay may go without taking any of it.
  void Send(const std::string& text, bool binary = false,
            std::chrono::milliseconds patience = kPatience) {
    ws_.binary(binary);
    bool done = false;
    beast::error_code result;
    ws_.async_write(net::buffer(text), [&](beast::error_code ec, size_t) {
      done = true;
      result = ec;
    });
    ioc_.restart();
    while (!done && ioc_.run_one_for(patience) > 0) {
    }
    ASSERT_TRUE(done) << "write did not finish";
  }
  void SendJson(const Json& j) { Send(j.dump()); }

  // The next text message, or nullopt on time-out or close.
  std::optional<std::string> Read(
      std::chrono::milliseconds timeout = kPatience) {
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
  Json ReadJson(std::chrono::milliseconds timeout = kPatience) {
    auto s = Read(timeout);
    if (!s) return Json();  // null: nothing came
    Json j = Json::parse(*s, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << *s;
    return j;
  }
  // Waits for the connection to end; true when it did within the time.
  bool WaitClosed(std::chrono::milliseconds timeout = kPatience) {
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
    while (!done && ioc_.run_one_for(kPatience) > 0) {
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

// The browser extension in a process of its own (testing/extension),
// reading what the relay sends at a fixed rate, as a real one under load does,
// and answering each request as soon as it has read it (an attach with a tab,
// any other with {"tag": the command params' tag}). Rate 0: it reads nothing.
class PacedExtension {
 public:
  // Connected once the call returns; nullptr when it could not connect.
  // `read_size`: bytes each read takes (0: what the rate allowed, every
  // 10 ms).
  static std::unique_ptr<PacedExtension> Start(int port,
                                               size_t bytes_per_second,
                                               const std::filesystem::path& dir,
                                               size_t read_size = 0) {
    static std::atomic<int> started{0};
    auto out = dir / fmt::format("paced-extension-{}", ++started);
    std::unique_ptr<PacedExtension> e(new PacedExtension(
        {(testing_support::BinDir() / "paced_extension").string(), "-port",
         std::to_string(port), "-rate", std::to_string(bytes_per_second),
         "-read", std::to_string(read_size)},
        out));
    auto first = e->Next(kPatience);
    if (!first.is_object() || first.value("event", "") != "connected") {
      ADD_FAILURE() << "paced_extension did not connect: " << e->proc_.Stderr();
      return nullptr;
    }
    return e;
  }

  // The next thing the extension read: {"ms", "bytes", "id", "method",
  // "connId", "cdp", "tag"} for a frame, {"event": "closed"} at the end;
  // null after `timeout`.
  Json Next(std::chrono::milliseconds timeout = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_.empty()) {
      std::string out = proc_.Stdout();
      size_t end = out.rfind('\n');
      if (end != std::string::npos && end + 1 > taken_) {
        std::string_view fresh =
            std::string_view(out).substr(taken_, end + 1 - taken_);
        taken_ = end + 1;
        for (size_t at = 0; at < fresh.size();) {
          size_t nl = fresh.find('\n', at);
          lines_.push_back(Json::parse(fresh.substr(at, nl - at)));
          at = nl + 1;
        }
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) return Json();
      std::this_thread::sleep_for(2ms);
    }
    Json j = std::move(lines_.front());
    lines_.pop_front();
    return j;
  }

 private:
  PacedExtension(std::vector<std::string> argv,
                 const std::filesystem::path& out)
      : proc_(std::move(argv), out, out) {}

  testing_support::Process proc_;
  size_t taken_ = 0;  // bytes of its output read so far
  std::deque<Json> lines_;
};

// The header of a client's text frame of `size` bytes, masked with the key
// 0 so that its payload goes as it is: what a test writes to a client's
// socket itself, to send at its own pace.
inline std::string ClientFrameHeader(uint64_t size) {
  std::string h(1, '\x81');
  if (size < 126) {
    h.push_back(static_cast<char>(0x80 | size));
  } else if (size < 65536) {
    h.push_back(static_cast<char>(0x80 | 126));
    for (int shift : {8, 0}) h.push_back(static_cast<char>(size >> shift));
  } else {
    h.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      h.push_back(static_cast<char>(size >> shift));
  }
  h.append(4, '\0');
  return h;
}

// Reads a socket whose peer is the relay at `bytes_per_second`, the way the
// paced extension does, and hands each whole frame the relay sent to
// `on_frame` (its opcode and payload) until that returns false or `stop` is
// asked. False when the relay ended the connection first.
inline bool ReadPaced(
    int fd, size_t bytes_per_second, std::stop_token stop,
    const std::function<bool(int opcode, std::string_view payload)>& on_frame) {
  testing_support::PacedReader reader(fd, bytes_per_second);
  std::string in;
  while (!stop.stop_requested()) {
    if (!reader.Tick(in)) return false;
    if (!testing_support::TakeServerFrames(in, on_frame)) return true;
  }
  return true;
}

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
