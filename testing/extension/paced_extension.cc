// A stand-in for the browser extension on Plexor's /extension route that
// reads what the relay sends at a fixed rate, as a real extension under load
// does, in a process of its own so that the relay under test shares nothing
// with it but the socket.
//
//   paced_extension -port N -rate BYTES_PER_SECOND [-read BYTES] [-reply BYTES]
//
// It reads as testing_support::PacedReader does (paced_reader.h): rate 0
// reads nothing after the handshake; with -read, every read takes that many
// bytes; a busy machine slows it a little, never into bursts, and its
// memory stays that of the frames it holds.
// Standard output gets one JSON line per event: {"event":"connected"} once the
// handshake is done; for each text frame the relay sends, {"ms": time since
// connecting, "bytes": frame size, "id", "method", "connId", "cdp": the
// forwarded CDP method, "tag": the forwarded params' "tag" member};
// {"event":"closed"} when the relay ends the connection. Every request is
// answered as soon as it is read: "attachToTab" with a tab, anything else with
// {"tag": its tag} (and, with -reply, a member "data" of that many bytes: a
// screenshot's result is large).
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
#include "testing/extension/paced_reader.h"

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
  Extension(base::Fd fd, size_t reply_bytes)
      : fd_(std::move(fd)), reply_data_(reply_bytes, 'r') {}

  // Takes the whole frames at the front of `in`; false once the relay
  // closed.
  bool TakeFrames(std::string& in) {
    return testing_support::TakeServerFrames(
        in, [&](int opcode, std::string_view payload) {
          switch (opcode) {
            case 1:
              OnText(payload);
              break;
            case 8:
              WriteAll(fd_, ClientFrame(8, payload.substr(0, 2)));
              return false;
            case 9:
              WriteAll(fd_, ClientFrame(10, payload));
              break;
          }
          return true;
        });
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
      if (!reply_data_.empty()) reply["result"]["data"] = reply_data_;
    }
    WriteAll(fd_, ClientFrame(1, base::DumpJson(reply)));
  }

  base::Fd fd_;
  const std::string reply_data_;
  int tabs_ = 0;
  Clock::time_point start_ = Clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  base::FlagSet flags("paced_extension");
  int64_t port = 0;
  uint64_t rate = 0;
  uint64_t read_size = 0;
  uint64_t reply_bytes = 0;
  flags.Int("port", &port, 0, "the relay's port");
  flags.Uint("rate", &rate, 0, "bytes read per second (0: none)");
  flags.Uint("read", &read_size, 0, "bytes each read takes (0: as allowed)");
  flags.Uint("reply", &reply_bytes, 0, "bytes of data in each result");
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
  Extension ext(std::move(*fd), reply_bytes);
  Emit({{"event", "connected"}});
  ext.MarkStart();

  testing_support::PacedReader reader(raw, rate, read_size);
  std::string in;
  while (reader.Tick(in) && ext.TakeFrames(in)) {
  }
  Emit({{"event", "closed"}});
  return 0;
}
