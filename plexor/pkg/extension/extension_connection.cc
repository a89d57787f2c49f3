#include "plexor/pkg/extension/extension_connection.h"

#include <algorithm>
#include <cstdint>

#include "base/json/json.h"
#include "plexor/pkg/extension/cdp_message.h"
#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

namespace {
// The bytes a lane may send in one turn: about one small command, so that a
// lane of small ones takes one or two per turn, and a large one is saved up
// for over as many turns as its size asks.
constexpr size_t kQuantum = 1024;
}  // namespace

ExtensionConnection::ExtensionConnection(
    std::shared_ptr<WsConnection> ws, std::chrono::milliseconds request_timeout)
    : ws_(std::move(ws)), request_timeout_(request_timeout) {}

void ExtensionConnection::Start() {
  ws_->SetFeed(
      [weak = weak_from_this()](std::string& frame, WsConnection::Done& done) {
        auto self = weak.lock();
        return self && self->nextRequest(frame, done);
      });
  net::co_spawn(
      ws_->executor(),
      [self = shared_from_this()]() { return self->readLoop(); },
      net::detached);
}

net::awaitable<base::Result<std::string>> ExtensionConnection::Send(
    std::string method, OJson params, uint64_t lane) {
  co_return co_await SendRaw(lane, method, base::DumpJson(params));
}

net::awaitable<base::Result<std::string>> ExtensionConnection::SendRaw(
    uint64_t lane, std::string_view method, std::string params,
    WsConnection::Done written) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto self = shared_from_this();
  if (closed_ || ws_->closing()) {
    if (written) written(net::error::not_connected);
    co_return base::Fail(closed_
                             ? "connection closed"
                             : "write to extension failed: connection closed");
  }
  int64_t id = ++last_id_;
  auto call = std::make_shared<PendingCall>(ws_->executor());
  // The frame is built around the params where they are: the request's
  // bytes live in it alone, and go once it is written. Only the reply
  // matters from here on.
  std::string head = "{\"id\":";
  head += std::to_string(id);
  head += ",\"method\":";
  AppendQuoted(head, method);
  head += ",\"params\":";
  std::string text = std::move(params);
  if (text.empty()) text = "null";
  text.insert(0, head);
  text += "}\n";
  std::deque<Waiting>& waiting = lanes_[lane].waiting;
  if (waiting.empty()) new_turns_.push_back(lane);
  waiting.push_back(Waiting{id, std::move(text), call, std::move(written)});
  ws_->Wake();
  // However long the turn takes, the time limit counts from the moment the
  // extension has read the request (when the writer reports it done).
  call->timer.expires_at(net::steady_timer::time_point::max());
  while (!call->outcome && !call->written) {
    co_await call->timer.async_wait(kAsTuple);
  }
  if (!call->outcome) {
    call->timer.expires_after(request_timeout_);
    co_await call->timer.async_wait(kAsTuple);
  }
  callbacks_.erase(id);
  if (call->outcome) co_return std::move(*call->outcome);
  co_return base::Fail("timeout waiting for response");
}

ExtensionConnection::Waiting* ExtensionConnection::head(Lane& lane) {
  while (!lane.waiting.empty()) {
    Waiting& w = lane.waiting.front();
    if (!w.call->outcome) return &w;
    // Answered while it waited: no one waits for it any more.
    if (w.written) w.written(net::error::operation_aborted);
    lane.waiting.pop_front();
  }
  return nullptr;
}

bool ExtensionConnection::nextRequest(std::string& frame,
                                      WsConnection::Done& done) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  // A lane that has just become active takes its first quantum ahead of the
  // round: a small command waits for no turn of the others'. What that
  // quantum does not cover goes to the back of the round.
  while (!new_turns_.empty()) {
    const uint64_t id = new_turns_.front();
    auto it = lanes_.find(id);
    Waiting* w = it == lanes_.end() ? nullptr : head(it->second);
    if (!w) {
      if (it != lanes_.end()) lanes_.erase(it);
      new_turns_.pop_front();
      continue;
    }
    Lane& lane = it->second;
    if (!lane.first_quantum) {
      lane.first_quantum = true;
      lane.deficit += kQuantum;
    }
    if (w->frame.size() > lane.deficit) {
      new_turns_.pop_front();
      turns_.push_back(id);
      continue;
    }
    return take(it, frame, done, /*from_new=*/true);
  }
  size_t passed = 0;  // turns in a row that ended without a request sent
  while (!turns_.empty()) {
    const uint64_t id = turns_.front();
    auto it = lanes_.find(id);
    Waiting* w = it == lanes_.end() ? nullptr : head(it->second);
    if (!w) {
      // An emptied lane saves nothing up for later.
      if (it != lanes_.end()) lanes_.erase(it);
      turns_.pop_front();
      turn_open_ = false;
      passed = 0;
      continue;
    }
    Lane& lane = it->second;
    if (!turn_open_) {
      lane.deficit += kQuantum;
      turn_open_ = true;
    }
    if (w->frame.size() > lane.deficit) {
      // Its turn is over: it goes behind the others, saving up.
      turns_.pop_front();
      turns_.push_back(id);
      turn_open_ = false;
      if (++passed == turns_.size()) {
        skipRounds();
        passed = 0;
      }
      continue;
    }
    return take(it, frame, done, /*from_new=*/false);
  }
  return false;
}

bool ExtensionConnection::take(std::unordered_map<uint64_t, Lane>::iterator it,
                               std::string& frame, WsConnection::Done& done,
                               bool from_new) {
  Lane& lane = it->second;
  Waiting& w = lane.waiting.front();
  lane.deficit -= w.frame.size();
  Waiting taken = std::move(w);
  lane.waiting.pop_front();
  if (!head(lane)) {
    // An emptied lane saves nothing up for later.
    lanes_.erase(it);
    if (from_new) {
      new_turns_.pop_front();
    } else {
      turns_.pop_front();
      turn_open_ = false;
    }
  }
  // Its reply is awaited from now on: only a request written can have one.
  callbacks_[taken.id] = taken.call;
  frame = std::move(taken.frame);
  done = [call = std::move(taken.call),
          written = std::move(taken.written)](beast::error_code ec) {
    if (written) written(ec);
    if (ec && !call->outcome) {
      call->outcome = base::Result<std::string>(
          base::Failf("write to extension failed: {}", ec.message()));
    }
    call->written = true;
    call->timer.cancel();
  };
  return true;
}

void ExtensionConnection::skipRounds() {
  // Each lane sends in the round whose quantum brings its savings up to its
  // first request; the rounds before the first such one pass at once.
  size_t rounds = SIZE_MAX;
  for (uint64_t id : turns_) {
    Lane& lane = lanes_.at(id);
    const Waiting* w = head(lane);
    if (!w) return;  // an emptied lane: its turn ends the round anyway
    rounds = std::min(
        rounds, (w->frame.size() - lane.deficit + kQuantum - 1) / kQuantum);
  }
  if (rounds <= 1) return;
  for (uint64_t id : turns_) lanes_.at(id).deficit += (rounds - 1) * kQuantum;
}

void ExtensionConnection::fail(std::deque<Waiting>& waiting,
                               const base::Error& err) {
  for (Waiting& w : waiting) {
    if (w.written) w.written(net::error::operation_aborted);
    w.call->outcome = base::Result<std::string>(base::Fail(err));
    w.call->timer.cancel();
  }
}

void ExtensionConnection::DropLane(uint64_t lane) {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  auto it = lanes_.find(lane);
  if (it == lanes_.end()) return;
  std::deque<Waiting> dropped = std::move(it->second.waiting);
  lanes_.erase(it);
  if (!turns_.empty() && turns_.front() == lane) turn_open_ = false;
  std::erase(turns_, lane);
  std::erase(new_turns_, lane);
  fail(dropped, base::Error(std::string(kClientGone.name), &kClientGone));
}

void ExtensionConnection::Close(uint16_t code, std::string reason) {
  if (closed_) return;
  ws_->SendClose(code, std::move(reason), /*then_close=*/true);
  cleanup();
}

net::awaitable<void> ExtensionConnection::readLoop() {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec = co_await ws_->Read(buf);
    if (ec) {
      LogHealth("extension read error: {}", ec.message());
      ws_->CloseNow();
      cleanup();
      co_return;
    }
    if (ws_->got_text()) {
      auto data = buf.cdata();
      handleMessage(
          std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    WsConnection::Consume(buf);
  }
}

void ExtensionConnection::cleanup() {
  DCHECK_CALLED_ON_VALID_SEQUENCE(sequence_);
  if (closed_) return;
  closed_ = true;
  auto lanes = std::move(lanes_);
  lanes_.clear();
  turns_.clear();
  new_turns_.clear();
  turn_open_ = false;
  for (auto& [id, lane] : lanes) {
    fail(lane.waiting, base::Error("WebSocket closed"));
  }
  auto pending = std::move(callbacks_);
  callbacks_.clear();
  for (auto& [id, call] : pending) {
    if (!call->outcome) {
      call->outcome = base::Result<std::string>(base::Fail("WebSocket closed"));
    }
    call->timer.cancel();
  }
  if (on_close_) on_close_(this, "connection closed");
}

void ExtensionConnection::handleMessage(std::string_view text) {
  // Once closing, frames still in flight are no longer the relay's concern.
  if (ws_->closing()) return;
  if (text == "ping") {
    LogHealthThrottled("ext-ping", "", "← extension ping, sending pong");
    // An extension that pings without reading would queue pongs for ever.
    if (!ws_->full()) ws_->SendText("pong");
    return;
  }
  if (text == "pong") {
    LogHealthThrottled("ext-pong", "", "← extension pong");
    return;
  }
  debugLogCat(LogCategory::kEvent, "← Extension raw message: {}", text);
  auto decoded = DecodeExtensionResponse(text);
  if (!decoded) {
    debugLog("Invalid JSON from extension: {}", decoded.error().message());
    if (base::JsonTooDeep(text)) {
      ws_->SendClose(1009, "message nested too deeply", /*then_close=*/false);
    } else {
      ws_->SendClose(1003, "Invalid JSON", /*then_close=*/false);
    }
    return;
  }
  ExtensionResponse& r = *decoded;
  debugLogCat(LogCategory::kEvent,
              "← Extension parsed: id={}, method={}, hasResult={}, error={}",
              r.id, r.method, r.has_result(), r.error);
  if (r.id == 0) {
    // A replaced connection still drains its close handshake; its events no
    // longer concern the relay.
    if (on_message_ && !closed_) on_message_(r.method, r.params);
    return;
  }
  auto it = callbacks_.find(r.id);
  if (it == callbacks_.end()) {
    debugLogCat(LogCategory::kEvent,
                "Unexpected response with id {} (no callback)", r.id);
    return;
  }
  auto call = it->second;
  callbacks_.erase(it);
  if (r.error.empty()) {
    debugLogCat(LogCategory::kEvent, "← Resolving call {} with result", r.id);
    call->outcome = base::Result<std::string>(std::string(r.result));
  } else {
    debugLogCat(LogCategory::kEvent, "← Rejecting call {} with error: {}", r.id,
                r.error);
    call->outcome = base::Result<std::string>(base::Fail(r.error));
  }
  call->timer.cancel();
}

}  // namespace plexor::extension
