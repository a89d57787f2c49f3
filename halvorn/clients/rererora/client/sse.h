// Server-sent-events reading: one reader task per stream hands the data text
// of each event to one consumer through a bounded queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/http_client.h"

namespace halvorn::clients::rererora::client {

inline constexpr size_t kSSEEventQueue = 64;
// Lines longer than this are logged as oversized (and still processed).
inline constexpr size_t kSSEWarnLine = size_t{16} << 20;
// A line, or the pending data of one event, longer than this ends the stream
// with an error instead of growing without bound.
inline constexpr size_t kSSEMaxLine = size_t{64} << 20;

// An open stream. The reader task closes Errors (holding at most one error)
// and then Events when it ends. Destroying the stream closes it and joins the
// reader, so no task outlives its stream.
class SSEStream {
 public:
  struct State;

  SSEStream() = default;
  SSEStream(SSEStream&&) noexcept = default;
  SSEStream& operator=(SSEStream&& other) noexcept;
  ~SSEStream();

  base::Channel<std::string>& Events() const;
  base::Channel<base::Error>& Errors() const;
  // Stops the stream, also a read waiting for the server and a delivery
  // waiting on a full queue; the reader then ends without reporting.
  // Calling it again does nothing.
  void Close() const;
  // Close as a callable that stays valid after the stream has moved.
  std::function<void()> Closer() const;
  bool valid() const { return state_ != nullptr; }

  // Starts the reader for `request`; the request's context is the
  // consumer's, and Close ends the exchange as well.
  static SSEStream Start(std::shared_ptr<HttpClient> http, Request request);

 private:
  std::shared_ptr<State> state_;
  std::jthread reader_;
};

// Gets the events that one read of the server brought, in order, and may
// take them; called after each round of reading, possibly with none. False
// ends the stream.
using SSEBatchFunc = std::function<bool(std::vector<std::string>& events)>;

// Reads the stream of `request` with no thread of its own, reader task or
// queue in between: the client's pump (HttpClient::StartStream) hands the
// events of each read to `on_events` on its thread, for a consumer that
// passes them on as they come (and holds the stream back through `call`
// when it cannot). `done` gets how the stream ended, once: as a stream's
// error, a status other than 200, a line over the limit, a broken
// connection; the end of the request's context and a stop from `on_events`
// end it without error. Fails at once, without calling `done`, when the
// stream cannot start.
base::Status StartSSE(HttpClient& http, std::shared_ptr<StreamCall> call,
                      Request request, SSEBatchFunc on_events,
                      std::function<void(base::Status)> done);

// Feeds reply bytes through the framing rules: "data: " lines append to the
// pending data (no separator), an empty line delivers it, other lines are
// ignored, trailing CR/LF are stripped. Exposed for the reader and its tests.
class SSEFramer {
 public:
  // `deliver` returns false to stop; `before_line` returns false to end
  // quietly (checked before each line).
  SSEFramer(std::function<bool(std::string)> deliver,
            std::function<bool()> before_line,
            std::function<void(std::string_view line)> on_oversized,
            size_t max_line = kSSEMaxLine);

  // False once the stream must end (stopped, or an error is set).
  bool Feed(std::string_view chunk);
  // End of the reply: a last line without line feed is processed and its
  // pending data delivered; pending data after a complete line is dropped.
  void Finish();

  const std::optional<base::Error>& error() const { return error_; }
  bool stopped() const { return stopped_; }

 private:
  bool Line(std::string_view line);

  std::function<bool(std::string)> deliver_;
  std::function<bool()> before_line_;
  std::function<void(std::string_view)> on_oversized_;
  size_t max_line_;
  std::string partial_;
  std::string pending_;
  bool stopped_ = false;
  std::optional<base::Error> error_;
};

}  // namespace halvorn::clients::rererora::client
