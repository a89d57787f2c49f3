#include "halvorn/clients/rererora/service/global_event_stream.h"

#include "base/thread.h"
#include "halvorn/clients/rererora/client/spin.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::service {

using client::SpinUntil;

struct GlobalEventStream::State {
  base::Channel<model::GlobalEvent> events{kGlobalEventQueue};
  base::Context stop_ctx;
  base::CancelFunc stop;
  std::function<void()> close_reader;
};

GlobalEventStream GlobalEventStream::Decode(client::SSEStream sse) {
  GlobalEventStream s;
  auto state = std::make_shared<State>();
  std::tie(state->stop_ctx, state->stop) =
      base::Context::WithCancel(base::Context::Background());
  state->close_reader = sse.Closer();
  base::Channel<std::string>* raw = &sse.Events();
  s.state_ = state;
  s.sse_ = std::move(sse);  // the channels live in the reader's shared state
  auto decoder = base::StartThread([state, raw] {
    while (true) {
      std::optional<std::string> text = raw->TryRecv();
      if (!text &&
          SpinUntil([&] { return raw->size() > 0 || raw->closed(); })) {
        text = raw->TryRecv();
      }
      if (!text) text = raw->Recv();
      if (!text) break;
      model::GlobalEvent ev;
      if (!model::DecodeInto(*text, ev)) continue;
      // Gives up once the stream is closed, so a consumer that stopped
      // reading a full queue leaves no waiting task behind.
      // The decoder is the only producer and closer: room seen is room kept.
      auto& q = state->events;
      if (q.size() < q.capacity() ||
          SpinUntil([&] { return q.size() < q.capacity(); })) {
        if (!state->events.TrySend(std::move(ev))) break;
      } else if (!state->events.Send(state->stop_ctx, std::move(ev))) {
        break;
      }
    }
    state->events.Close();
  });
  if (!decoder) {
    // No thread to decode it: the stream ends at once with the reason, as
    // one without a reader does.
    state->close_reader();
    (void)s.sse_.Errors().TrySend(std::move(decoder).error());
    state->events.Close();
    return s;
  }
  s.decoder_ = std::move(*decoder);
  return s;
}

void GlobalEventStream::Stop() {
  if (state_) {
    state_->stop();
    state_->close_reader();
  }
  if (decoder_.joinable()) decoder_.join();
}

GlobalEventStream& GlobalEventStream::operator=(
    GlobalEventStream&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    sse_ = std::move(other.sse_);
    decoder_ = std::move(other.decoder_);
  }
  return *this;
}

GlobalEventStream::~GlobalEventStream() { Stop(); }

base::Channel<model::GlobalEvent>& GlobalEventStream::Events() const {
  return state_->events;
}
base::Channel<base::Error>& GlobalEventStream::Errors() const {
  return sse_.Errors();
}

void GlobalEventStream::Close() const {
  if (!state_) return;
  state_->stop();
  state_->close_reader();
}

}  // namespace halvorn::clients::rererora::service
