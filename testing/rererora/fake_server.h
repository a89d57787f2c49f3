// A loopback HTTP/1.1 server for test doubles of outside peers: binds
// 127.0.0.1 on a port chosen by the system, answers from a route table of
// (method, pattern) -> handler, records every request, and can hold
// server-sent-event streams open so a test pushes events into them, ends
// them cleanly or cuts them mid-reply.
//
//   FakeServer s;
//   s.On("GET", "/session/{id}", [](const Request& r) {
//     return Reply::Json({{"id", r.Param("id")}});
//   });
//   ... s.Count("GET", "/session/{id}") ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::rererora {

struct Request {
  std::string method;
  std::string target;     // path and query as sent
  std::string path;       // the target before "?", escapes kept
  std::string raw_query;  // after "?"
  std::map<std::string, std::vector<std::string>> query;    // form-decoded
  std::map<std::string, std::vector<std::string>> headers;  // lower-case
  std::string body;
  std::string pattern;                        // matched route, "" for none
  std::map<std::string, std::string> params;  // "{name}" segments, decoded
  // For bodies of routes set with StreamBodies (`body` stays empty): the
  // bytes received and their Fnv1a64.
  uint64_t body_size = 0;
  uint64_t body_fnv = 0;

  std::string Header(std::string_view name) const;  // first value or ""
  bool HasHeader(std::string_view name) const;
  std::string Query(std::string_view key) const;  // first value or ""
  bool HasQuery(std::string_view key) const;
  std::string Param(std::string_view name) const;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
};

struct Reply {
  enum class Mode {
    kNormal,   // a complete reply with Content-Length; keep-alive
    kStream,   // a text/event-stream reply held open (chunked)
    kHangUp,   // close the connection without answering
    kCutBody,  // send the head and half the body, then close
    kPattern,  // send `pattern_size` bytes of PatternByte in parts
    kHold,     // answer nothing until the client goes away
  };

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  // Wait before answering; FakeServer::EndDelays cuts it short.
  std::chrono::milliseconds delay{0};
  Mode mode = Mode::kNormal;
  uint64_t pattern_size = 0;

  static Reply Json(const nlohmann::json& value, int status = 200);
  static Reply Raw(int status, std::string body,
                   std::string content_type = "application/json");
  static Reply NoContent();
  // 404 {"name":"NotFoundError","data":{"message":...}}
  static Reply NotFound(std::string message);
  // 400 with the given JSON body.
  static Reply BadRequest(const nlohmann::json& body);
  // Any status with {"code":code,"error":message}.
  static Reply Error(int status, std::string message, int64_t code = 0);
  static Reply EventStream();
  static Reply HangUp();
  // Never answers: the request is held until the client closes (a peer
  // that has stopped answering). HeldRequests counts those held.
  static Reply Hold();
  // Announces all of `body` (Content-Length) but closes after half of it:
  // the client sees a broken reply after the status line.
  static Reply CutBody(int status, std::string body);
  // A body of `size` bytes of PatternByte(0), PatternByte(1), ... with its
  // Content-Length, made and sent in parts (never held whole).
  static Reply Pattern(uint64_t size,
                       std::string content_type = "application/octet-stream");

  Reply After(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

// Picks event streams by the request that opened them.
using StreamFilter = std::function<bool(const Request&)>;

// Handlers run on the server's few threads, concurrently; one that blocks
// holds a thread, so delays go through Reply::delay instead.
using Handler = std::function<Reply(const Request&)>;

class FakeServer {
 public:
  FakeServer();
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  uint16_t port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"

  // Sets the handler of (method, pattern), replacing an earlier one. A
  // pattern segment "{name}" matches one path segment (escapes decoded into
  // Param(name)). Exact segments beat placeholders.
  void On(std::string method, std::string pattern, Handler handler);
  // The same reply every time.
  void Answer(std::string method, std::string pattern, Reply reply);
  // Requests matching no route get this (default: 404 "404 Not Found").
  void SetFallback(Handler handler);
  // Request bodies of (method, pattern) are read in parts and only counted
  // and hashed (Request::body_size, body_fnv), so large ones cost no memory.
  void StreamBodies(std::string method, std::string pattern);

  // ---- What was received, in arrival order (streams included).
  std::vector<Request> Requests() const;
  // Requests whose method is `method` and whose path matches `pattern`.
  std::vector<Request> Requests(std::string_view method,
                                std::string_view pattern) const;
  size_t Count(std::string_view method, std::string_view pattern) const;
  size_t RequestCount() const;
  Request LastRequest() const;
  void ClearRequests();
  // Waits until at least `n` requests have arrived in total.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout =
                                     std::chrono::seconds(20)) const;
  // Connections accepted so far.
  size_t ConnectionCount() const;

  // Requests held by Reply::Hold whose clients are still connected.
  size_t HeldRequests() const;
  // Waits until exactly `n` requests are held.
  bool WaitForHeld(size_t n, std::chrono::milliseconds timeout =
                                 std::chrono::seconds(20)) const;

  // Requests whose answer waits out its Reply::delay now, whether or not
  // their clients are still there: a caller that returns while this counts
  // its request gave up before the answer came. A test gives a delay far
  // longer than it ever waits, sees the callers waiting, then lets them go
  // with EndDelays.
  size_t DelayedRequests() const;
  // Waits until exactly `n` answers are delayed.
  bool WaitForDelayed(size_t n, std::chrono::milliseconds timeout =
                                    std::chrono::seconds(20)) const;
  // The most answers that were ever delayed at once.
  size_t MaxDelayed() const;
  // Ends every delay under way: those answers go now.
  void EndDelays();

  // ---- Event streams (replies with Mode::kStream).
  size_t OpenStreams() const;
  // Waits until exactly `n` streams are open (0: every client went away).
  bool WaitForStreams(size_t n, std::chrono::milliseconds timeout =
                                    std::chrono::seconds(20)) const;
  // "data: <text>\n\n" to every open stream.
  void PushData(std::string_view text, const StreamFilter& which = nullptr);
  // Bytes as they are (partial lines, comments, CRLF framing), to the
  // streams `which` picks (all when null).
  void PushRaw(std::string bytes, const StreamFilter& which = nullptr);
  // `size` bytes of PatternByte(0), PatternByte(1), ... made and sent in
  // parts, never held whole: the middle of an event larger than memory
  // should hold.
  void PushPattern(uint64_t size, const StreamFilter& which = nullptr);
  // Ends every open stream cleanly (final chunk, then close).
  void EndStreams();
  // Closes every open stream mid-reply: the client sees a broken body.
  void CutStreams();

  // True when `path` matches `pattern` (placeholders match one segment).
  static bool Matches(std::string_view pattern, std::string_view path,
                      std::map<std::string, std::string>* params = nullptr);

  struct Impl;

 protected:
  // Ends serving: no handler runs after it returns. A double that keeps
  // state its handlers read calls it first thing in its destructor, so no
  // request arriving meanwhile reaches state already destroyed.
  void StopServing();

 private:
  std::unique_ptr<Impl> impl_;
};

// The byte at `offset` of a pattern body; a period of 251 bytes, so it does
// not line up with buffer sizes.
inline char PatternByte(uint64_t offset) {
  return static_cast<char>('a' + (offset * 7 + offset / 251) % 26);
}

// FNV-1a (64-bit), continued from `hash`.
inline uint64_t Fnv1a64(std::string_view data,
                        uint64_t hash = 14695981039346656037ull) {
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Percent-decoding of a path segment ("+" kept) or a form value ("+" is a
// blank).
std::string PathUnescape(std::string_view s);
std::string QueryUnescape(std::string_view s);

}  // namespace testing_support::rererora
