// The agent's global event stream, decoded: raw event texts from the SSE
// reader are decoded into GlobalEvent records on a task of their own.
#pragma once

#include <memory>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/client/sse.h"
#include "halvorn/clients/rererora/model/event.h"

namespace halvorn::clients::rererora::service {

inline constexpr size_t kGlobalEventQueue = 64;

// Events closes once the reader has ended and every event decoded before the
// end has been handed over; Errors is the reader's error queue. Destroying
// the stream closes it and joins both tasks.
class GlobalEventStream {
 public:
  GlobalEventStream() = default;
  GlobalEventStream(GlobalEventStream&&) noexcept = default;
  GlobalEventStream& operator=(GlobalEventStream&& other) noexcept;
  ~GlobalEventStream();

  // Decodes the raw texts of `sse` until it ends or Close is called; a text
  // that is not a valid GlobalEvent is dropped.
  static GlobalEventStream Decode(client::SSEStream sse);

  base::Channel<model::GlobalEvent>& Events() const;
  base::Channel<base::Error>& Errors() const;
  // Stops the reader and the decoder (also one waiting on a full Events).
  void Close() const;
  bool valid() const { return state_ != nullptr; }

  struct State;

 private:
  void Stop();

  std::shared_ptr<State> state_;
  client::SSEStream sse_;
  std::jthread decoder_;
};

}  // namespace halvorn::clients::rererora::service
