// A stand-in for the browser extension on Plexor's /extension route that
// reads what the relay sends at a fixed rate, as a real extension under load
// does, in a process of its own so that the relay under test shares nothing
// with it but the socket.
//
//   paced_extension -port N -rate BYTES_PER_SECOND [-read BYTES]
//
// Rate 0 reads nothing after the handshake. With -read, every read takes
// that many bytes (less only when the socket holds less), as often as the
// rate allows; without it, reads take what the rate allowed since the last
// tick, every 10 ms, at most 1 MiB each. A tick that comes late (a busy
// machine) makes up for at most 50 ms, so the reading keeps its pace
// without bursts and its memory stays that of the frames it holds.
// Standard output gets one JSON line per event: {"event":"connected"} once the
// handshake is done; for each text frame the relay sends, {"ms": time since
// connecting, "bytes": frame size, "id", "method", "connId", "cdp": the
// forwarded CDP method, "tag": the forwarded params' "tag" member};
// {"event":"closed"} when the relay ends the connection. Every request is
// answered as soon as it is read: "attachToTab" with a tab, anything else with
// {"tag": its tag}.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/json/json.h"
#include "base/net/socket.h"
#include "base/rawjson/rawjson.h"

namespace {

using Clock = std::chrono::steady_clock;
using base::Json;

void Emit(const Json& line) {
  std::string text = base::DumpJson(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool WriteAll(const base::Fd& fd, std::string_view bytes) {
  auto data =
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return base::net::WriteAll(base::Context::Background(), fd, data,
                             base::Clock::now() + std::chrono::seconds(10))
      .has_value();
}

// A client's frame, masked with the key 0 so that the payload goes as it is.
std::string ClientFrame(uint8_t opcode, std::string_view payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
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
  f.append(payload);
  return f;
}

// Sends the upgrade request and reads the answer's header, a byte at a
// time so that nothing of the frames behind it is taken early.
bool Handshake(const base::Fd& fd, uint16_t port) {
  std::string req =
      "GET /extension HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  if (!WriteAll(fd, req)) return false;
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c;
    if (::recv(fd.get(), &c, 1, 0) != 1 || head.size() > 8192) return false;
    head.push_back(c);
  }
  return head.starts_with("HTTP/1.1 101");
}

class Extension {
 public:
  explicit Extension(base::Fd fd) : fd_(std::move(fd)) {}

  // Takes the whole frames at the front of `in`; false once the relay
  // closed. The relay's frames are unmasked and unfragmented.
  bool TakeFrames(std::string& in) {
    size_t used = 0;
    bool open = true;
    while (open) {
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
      std::string_view payload = f.substr(at, len);
      switch (byte(0) & 0x0f) {
        case 1:
          OnText(payload);
          break;
        case 8:
          WriteAll(fd_, ClientFrame(8, payload.substr(0, 2)));
          open = false;
          break;
        case 9:
          WriteAll(fd_, ClientFrame(10, payload));
          break;
      }
      used += at + len;
    }
    in.erase(0, used);
    return open;
  }

  void MarkStart() { start_ = Clock::now(); }

 private:
  // Reads only the members it reports, without building the message: a
  // frame of many megabytes costs a scan, so the reading keeps its pace.
  void OnText(std::string_view text) {
    namespace rawjson = base::rawjson;
    Json line = {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now() - start_)
                            .count()},
                 {"bytes", text.size()}};
    auto msg = rawjson::Parse(text, {.allow_comments = false,
                                     .allow_trailing_commas = false,
                                     .max_depth = 512,
                                     .keep_depth = 3});
    if (!msg || !msg->is_object()) {
      line["text"] = std::string(text.substr(0, 64));
      Emit(line);
      return;
    }
    // A member's value as JSON (null when absent).
    auto member = [&](const rawjson::Value* obj, std::string_view key) {
      const rawjson::Member* m = obj ? obj->Find(key) : nullptr;
      if (!m) return Json();
      return base::ParseJson(rawjson::SpanOf(text, m->value)).value_or(Json());
    };
    auto object = [](const rawjson::Value* obj, std::string_view key) {
      const rawjson::Member* m = obj ? obj->Find(key) : nullptr;
      return m && m->value.is_object() ? &m->value : nullptr;
    };
    const rawjson::Value* params = object(&*msg, "params");
    Json id = member(&*msg, "id");
    Json method = member(&*msg, "method");
    Json conn_id = member(params, "connId");
    Json cdp = member(params, "method");
    Json tag = member(object(params, "params"), "tag");
    if (params) {
      line["connId"] = conn_id.is_string() ? conn_id : Json("");
      if (!cdp.is_null()) line["cdp"] = cdp;
    }
    line["id"] = id.is_null() ? Json(0) : id;
    line["method"] = method.is_string() ? method : Json("");
    line["tag"] = tag;
    Emit(line);
    if (id.is_null()) return;
    Json reply = {{"id", id}};
    if (line["method"] == "attachToTab") {
      reply["result"] = {
          {"targetInfo",
           {{"targetId", "T-" + line["connId"].get<std::string>()},
            {"title", ""},
            {"url", "about:blank"}}},
          {"chromeTabId", ++tabs_}};
    } else {
      reply["result"] = {{"tag", tag}};
    }
    WriteAll(fd_, ClientFrame(1, base::DumpJson(reply)));
  }

  base::Fd fd_;
  int tabs_ = 0;
  Clock::time_point start_ = Clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("paced_extension");
  int64_t port = 0;
  uint64_t rate = 0;
  uint64_t read_size = 0;
  flags.Int("port", &port, 0, "the relay's port");
  flags.Uint("rate", &rate, 0, "bytes read per second (0: none)");
  flags.Uint("read", &read_size, 0, "bytes each read takes (0: as allowed)");
  auto parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome != base::FlagSet::Outcome::kOk || port <= 0 ||
      port > 65535) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.Usage().c_str());
    return 2;
  }
  auto fd =
      base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                         static_cast<uint16_t>(port), std::chrono::seconds(10));
  if (!fd) {
    std::fprintf(stderr, "%s\n", fd.error().message().c_str());
    return 1;
  }
  // Replies go out at once, not behind the relay's acknowledgements.
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!Handshake(*fd, static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "the relay refused the handshake\n");
    return 1;
  }
  int raw = fd->get();
  Extension ext(std::move(*fd));
  Emit({{"event", "connected"}});
  ext.MarkStart();

  // Every tick takes what the rate allows since the last one, through one
  // buffer of a fixed size. What a late tick may save up is capped, so that
  // a busy machine slows the reading a little instead of bursting it (or
  // growing the buffer) to catch up.
  constexpr auto kTick = std::chrono::milliseconds(10);
  constexpr auto kMostSaved = std::chrono::milliseconds(50);
  constexpr size_t kBuffer = 1 << 20;
  const double most_saved =
      std::max(static_cast<double>(read_size),
               static_cast<double>(rate) *
                   std::chrono::duration<double>(kMostSaved).count());
  std::vector<char> buf(std::max<size_t>(kBuffer, read_size));
  std::string in;
  double allowance = 0;
  auto last = Clock::now();
  for (bool open = true; open;) {
    std::this_thread::sleep_for(kTick);
    auto now = Clock::now();
    allowance = std::min(
        most_saved,
        allowance + static_cast<double>(rate) *
                        std::chrono::duration<double>(now - last).count());
    last = now;
    while (open && allowance >= 1 &&
           (read_size == 0 || allowance >= static_cast<double>(read_size))) {
      const size_t want =
          read_size > 0 ? read_size
                        : std::min(buf.size(), static_cast<size_t>(allowance));
      ssize_t n = ::recv(raw, buf.data(), want, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // Nothing to read: what the rate allowed is not saved up.
        allowance = 0;
        break;
      }
      if (n <= 0) {
        open = false;
        break;
      }
      // Less than asked: the socket ran dry, and nothing is saved up.
      allowance = static_cast<size_t>(n) < want
                      ? 0
                      : allowance - static_cast<double>(n);
      in.append(buf.data(), static_cast<size_t>(n));
      open = ext.TakeFrames(in);
    }
  }
  Emit({{"event", "closed"}});
  return 0;
}
