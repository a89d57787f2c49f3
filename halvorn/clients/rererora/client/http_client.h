// A small HTTP/1.1 client on libcurl for the JSON services beside Halvorn.
// Requests are bound to a context: cancelling it wakes a blocked transfer at
// once. Proxies from the environment are never used and redirects are never
// followed. Idle connections are kept for reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/header.h"

namespace base::curl {
class PeerGate;
class Pump;
class SlotPool;
}  // namespace base::curl

namespace halvorn::clients::rererora::client {

// A failed network operation; `sys_errno` is the operating system's error
// code (ECONNREFUSED, ECONNRESET, ...) or 0 when there is none.
struct NetError : base::ErrorDetail {
  NetError(std::string op, int sys_errno)
      : op(std::move(op)), sys_errno(sys_errno) {}
  std::string op;  // "dial", "read", "write", ...
  int sys_errno = 0;
};

// Supplies a body in parts: the next bytes into `buf` (at most `size`), 0 at
// its end.
using BodyReader = std::function<base::Result<size_t>(char* buf, size_t size)>;

struct Request {
  base::Context ctx;
  std::string method;
  std::string url;
  Header header;
  std::optional<std::string> body;  // absent: no body at all
  // A body streamed from a reader instead of `body`, so it is never held
  // whole; sent with `body_length` as its Content-Length, else chunked.
  BodyReader body_reader;
  std::optional<uint64_t> body_length;
};

struct Response {
  int status_code = 0;
  // The status line's code and reason as received, "200 OK" (the code alone
  // when the server sent no reason).
  std::string status;
  Header header;
  std::string body;
};

// Receives a streamed reply. Either callback may return false to stop the
// exchange; the connection is then dropped and Stream returns success.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The final status line's code and reason ("200 OK"), right before
  // OnResponse.
  virtual void OnStatusLine(std::string_view /*status*/) {}
  // The final status and headers, before any body byte.
  virtual bool OnResponse(int status, const Header& header) = 0;
  virtual bool OnBody(std::string_view chunk) = 0;
  // After each round of reading, once every chunk of it has gone through
  // OnBody: a receiver that gathers chunks passes them on here, so that a
  // burst goes on in one piece and nothing waits for more.
  virtual bool OnDrained() { return true; }
};

// Where in the exchange a failure happened.
struct TransferError : base::ErrorDetail {
  explicit TransferError(bool after_response)
      : after_response(after_response) {}
  bool after_response;  // the status line had arrived: a body read failed
};

// A reply streamed by a client's pump (HttpClient::StartStream), which its
// owner may hold back and let go on: a consumer that cannot keep up slows
// the peer down instead of gathering what it sends.
class StreamCall {
 public:
  StreamCall();
  ~StreamCall();
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // From the handler's callbacks only: the reply's further bytes wait in
  // the connection until Resume.
  void Pause();
  // Takes the reply's bytes again; from any thread.
  void Resume();
  // From the handler's callbacks only: runs `work` on a helper thread once
  // this round of reading is over (base::curl::Pump::Offload), for work too
  // long for the pump's thread. Until it returns, the reply's further
  // bytes, the handler's callbacks and the call's end wait.
  void Offload(std::function<void()> work);

  struct State;

 private:
  friend class HttpClient;
  std::shared_ptr<State> state_;
};

class HttpClient {
 public:
  struct Options {
    // Overall limit per exchange; zero means none (deadlines come from the
    // request's context).
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds connect_timeout{0};
    size_t max_idle_handles = 32;
    size_t read_buffer = 64 * 1024;
    // Bounds on the calls that wait at once for their peers' answers (see
    // base::curl::PeerGate): a further one fails at once with
    // base::curl::kPeerBusy. Null: the process's gate, which every client
    // shares.
    std::shared_ptr<base::curl::PeerGate> peer_gate;
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Streams the reply through `handler`. Fails when the request cannot be
  // sent, too many calls wait on its peer already, the context ends, or the
  // body cannot be read to its end; the error carries a TransferError detail
  // and, for socket failures, a NetError.
  base::Status Stream(const Request& request, ResponseHandler& handler);

  // Stream without holding the calling thread: the client's pump (one
  // thread for all such calls, see base::curl::Pump) drives the exchange
  // and calls `handler` there, then `done` once with what Stream would have
  // returned. Fails at once, without calling `done`, when the exchange
  // cannot start (as Stream would, or no thread for the pump). `call`
  // holds the reply back and lets it go on.
  base::Status StartStream(std::shared_ptr<StreamCall> call, Request request,
                           std::shared_ptr<ResponseHandler> handler,
                           std::function<void(base::Status)> done);

  // The whole reply. `max_body` bounds the bytes kept in memory.
  base::Result<Response> Do(const Request& request,
                            size_t max_body = kDefaultMaxBody);

  static constexpr size_t kDefaultMaxBody = size_t{256} << 20;

 private:
  std::shared_ptr<base::curl::Pump> pump();

  Options options_;
  std::shared_ptr<base::curl::SlotPool> pool_;
  // Streamed calls keep their connection for as long as they last, each
  // its own: their slots are not kept.
  std::shared_ptr<base::curl::SlotPool> stream_pool_;
  std::mutex pump_mu_;
  std::shared_ptr<base::curl::Pump> pump_;  // made by the first StartStream
};

// The shared client used when a caller gives none.
std::shared_ptr<HttpClient> DefaultHttpClient();

}  // namespace halvorn::clients::rererora::client
