// Server-sent-events reading: one reader task per stream hands the data text
// of each event to one consumer through a bounded queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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

// The data of one event as it arrived, in parts of at most kSSEPart bytes:
// gathering a large event never copies what it holds already, so a read
// costs what it brought however large the event grows.
class SSEData {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The text in one string, with `before` ahead of it and `after` behind it
  // (a frame made in one piece). Each part is let go of once copied, so the
  // text is held once throughout; an event of one part with nothing around
  // it is moved, not copied.
  std::string Take(std::string_view before = {},
                   std::string_view after = {}) &&;

  void Append(std::string_view bytes);
  // Drops the last `n` bytes.
  void DropBack(size_t n);
  void Clear();

 private:
  std::vector<std::string> parts_;
  size_t size_ = 0;
};

inline constexpr size_t kSSEPart = size_t{256} << 10;

// An event at least this large is handed over off the pump's thread, where
// the consumer's work on it (mapping, copying, logging) holds up no other
// stream (see StartSSE).
inline constexpr size_t kSSELargeEvent = size_t{1} << 20;

// Gets the events that one read of the server brought, in order, and may
// take them; called after each round of reading, possibly with none. False
// ends the stream.
using SSEBatchFunc = std::function<bool(std::vector<SSEData>& events)>;

// Reads the stream of `request` with no thread of its own, reader task or
// queue in between: the client's pump (HttpClient::StartStream) hands the
// events of each read to `on_events`, for a consumer that passes them on as
// they come (and holds the stream back through `call` when it cannot).
// Batches of small events are handed over on the pump's thread; one that
// holds an event of kSSELargeEvent bytes or more on a helper thread, the
// stream held back meanwhile (StreamCall::Offload), so that a large event
// costs the other streams nothing. Calls never overlap and keep the
// stream's order. `done` gets how the stream ended, once, after the last
// batch: as a stream's error, a status other than 200, a line over the
// limit, a broken connection; the end of the request's context and a stop
// from `on_events` end it without error. Fails at once, without calling
// `done`, when the stream cannot start.
base::Status StartSSE(HttpClient& http, std::shared_ptr<StreamCall> call,
                      Request request, SSEBatchFunc on_events,
                      std::function<void(base::Status)> done);

// Feeds reply bytes through the framing rules: "data: " lines append to the
// pending data (no separator), an empty line delivers it, other lines are
// ignored, trailing CR/LF are stripped. The data of a line goes to the
// pending event as it comes: no line is gathered on its own. Exposed for
// the reader and its tests.
class SSEFramer {
 public:
  // `deliver` returns false to stop; `before_line` returns false to end
  // quietly (checked before each line); `on_oversized` gets the length of a
  // line over kSSEWarnLine and its first 256 bytes.
  SSEFramer(
      std::function<bool(SSEData)> deliver, std::function<bool()> before_line,
      std::function<void(size_t size, std::string_view head)> on_oversized,
      size_t max_line = kSSEMaxLine);

  // False once the stream must end (stopped, or an error is set).
  bool Feed(std::string_view chunk);
  // End of the reply: a last line without line feed is processed and its
  // pending data delivered; pending data after a complete line is dropped.
  void Finish();

  const std::optional<base::Error>& error() const { return error_; }
  bool stopped() const { return stopped_; }

  static constexpr size_t kHead = 256;

 private:
  // Bytes of the line under way, its line feed left out.
  bool take(std::string_view bytes);
  // The end of that line; false once the stream must end.
  bool endLine();
  bool fail(std::string message);

  std::function<bool(SSEData)> deliver_;
  std::function<bool()> before_line_;
  std::function<void(size_t, std::string_view)> on_oversized_;
  size_t max_line_;
  // The line under way: its length, its first kHead bytes, the carriage
  // returns at its end so far, and whether it is a data line (its bytes
  // after "data: " then go to pending_ as they come).
  size_t line_size_ = 0;
  std::string head_;
  size_t trailing_cr_ = 0;
  bool data_line_ = false;
  SSEData pending_;
  bool stopped_ = false;
  std::optional<base::Error> error_;
};

}  // namespace halvorn::clients::rererora::client
