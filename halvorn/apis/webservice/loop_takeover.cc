#include "halvorn/apis/webservice/loop_takeover.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>

#include "halvorn/apis/webservice/server_impl.h"
#include "halvorn/apis/webservice/stream.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;

namespace {

// The send buffer of a long-lived response's socket (the kernel doubles
// it): enough to keep a reading client on loopback busy.
constexpr int kSendBuffer = 64 * 1024;

}  // namespace

asio::ip::tcp::socket& LoopIo::socket() { return conn_.sock; }

std::chrono::milliseconds LoopIo::write_timeout() const {
  return server_.opts.write_timeout;
}

void LoopIo::Bound(std::chrono::milliseconds timeout) {
  conn_.WaitUntil(TicksAfter(timeout));
}

void LoopIo::Unbound() { conn_.Waited(); }

const std::shared_ptr<base::ByteMeter>& LoopIo::meter() const {
  return server_.out_meter;
}

bool LoopIo::Enter() {
  // What the kernel holds for a client that does not read is bounded too:
  // left to grow, a send buffer takes up to 4 MiB, and a thousand such
  // clients would take the memory that every TCP socket of the system
  // shares (then /health stalls with the rest). What waits beyond it waits
  // in the queue, where it is bounded and shared.
  boost::system::error_code ignored;
  conn_.sock.set_option(asio::socket_base::send_buffer_size(kSendBuffer),
                        ignored);
  // Marked before the look: a shutdown that begins after the look finds the
  // mark when its cancel runs on this strand.
  conn_.long_lived = true;
  return !server_.shutting_down.load();
}

void LoopIo::Gather(std::span<const base::SharedBytes> frames, bool end,
                    std::string& heads,
                    std::vector<asio::const_buffer>& out) const {
  static constexpr std::string_view kChunkEnd = "\r\n";
  static constexpr std::string_view kBodyEnd = "0\r\n\r\n";
  heads.clear();
  out.clear();
  if (framing_.discard) return;
  if (!framing_.chunked) {
    for (const auto& f : frames) {
      if (!f.empty()) out.push_back(asio::buffer(f.view()));
    }
    return;
  }
  // Room for every head first: the buffers point into `heads`, which must
  // not move once they do.
  heads.reserve(frames.size() * 18);
  for (const auto& f : frames) {
    if (f.empty()) continue;
    const size_t at = heads.size();
    fmt::format_to(std::back_inserter(heads), FMT_COMPILE("{:x}\r\n"),
                   f.size());
    out.push_back(asio::buffer(heads.data() + at, heads.size() - at));
    out.push_back(asio::buffer(f.view()));
    out.push_back(asio::buffer(kChunkEnd));
  }
  if (end) out.push_back(asio::buffer(kBodyEnd));
}

void LoopTakeover::OnEnd(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      on_end_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

bool LoopTakeover::Push(base::SharedBytes frame) {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return false;
  queueLocked(std::move(frame));
  return true;
}

bool LoopTakeover::Offer(base::SharedBytes frame, size_t max_frames) {
  std::lock_guard lock(mu_);
  if (ended_ || closing_) return false;
  // A client that has taken all it was sent gets the next frame whatever
  // others hold; one that has not gets it only within its bound and the
  // server's.
  if (const size_t frames = waitingFramesLocked(); frames > 0) {
    if (queued_ >= kStreamBehind || frames >= max_frames) return false;
    if (!frame.Charged() && meter_ && meter_->Full()) return false;
  }
  queueLocked(std::move(frame));
  return true;
}

bool LoopTakeover::Behind() const {
  std::lock_guard lock(mu_);
  return behindLocked();
}

size_t LoopTakeover::waitingFramesLocked() const {
  return queue_.size() + in_flight_frames_;
}

bool LoopTakeover::behindLocked() const {
  return queued_ >= kStreamBehind ||
         (waitingFramesLocked() > 0 && meter_ && meter_->Full());
}

bool LoopTakeover::caughtUpLocked() const {
  return waitingFramesLocked() == 0 ||
         (queued_ < kStreamBehind / 2 && !(meter_ && meter_->Full()));
}

void LoopTakeover::WhenCaughtUp(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    if (!caughtUpLocked()) {
      caught_up_ = std::move(fn);
      return;
    }
  }
  fn();
}

void LoopTakeover::CloseQueue() {
  std::lock_guard lock(mu_);
  closing_ = true;
  wakeLocked();
}

void LoopTakeover::queueLocked(base::SharedBytes frame) {
  frame.Charge(meter_);
  queued_ += frame.size();
  queue_.push_back(std::move(frame));
  wakeLocked();
}

bool LoopTakeover::Begin(LoopIo& io, asio::steady_timer& timer) {
  timer_ = &timer;
  socket_ = &io.socket();
  const bool entered = io.Enter();
  {
    std::lock_guard lock(mu_);
    strand_ = timer.get_executor();
    meter_ = io.meter();
    for (const auto& f : queue_) f.Charge(meter_);
    if (!entered) ended_ = true;
  }
  on_cancel_ = ctx_.OnDone([this] {
    std::lock_guard lock(mu_);
    ended_ = true;
    wakeLocked();
  });
  return entered;
}

LoopTakeover::Next LoopTakeover::Take(std::vector<base::SharedBytes>& batch,
                                      size_t max) {
  std::lock_guard lock(mu_);
  if (ended_) return Next::kEnd;
  while (!queue_.empty() && batch.size() < max) {
    queued_ -= queue_.front().size();
    in_flight_ += queue_.front().size();
    ++in_flight_frames_;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (!batch.empty()) return Next::kWrite;
  return closing_ ? Next::kClose : Next::kWait;
}

void LoopTakeover::Written(std::vector<base::SharedBytes>& batch) {
  size_t bytes = 0;
  for (const auto& f : batch) bytes += f.size();
  const size_t frames = batch.size();
  // Let go of first, so that the meter counts what is still held.
  batch.clear();
  std::function<void()> caught_up;
  {
    std::lock_guard lock(mu_);
    in_flight_ -= std::min(in_flight_, bytes);
    in_flight_frames_ -= std::min(in_flight_frames_, frames);
    if (caught_up_ && caughtUpLocked()) {
      caught_up = std::move(caught_up_);
    }
  }
  if (caught_up) caught_up();
}

void LoopTakeover::wakeLocked() {
  if (!strand_ || wake_posted_) return;
  wake_posted_ = true;
  asio::post(*strand_, [self = shared_from_this()] {
    bool ended;
    {
      std::lock_guard lock(self->mu_);
      self->wake_posted_ = false;
      ended = self->ended_;
    }
    self->Wake();
    // A write or read under way ends too: an ended response waits for
    // nothing of its client.
    if (ended && self->socket_ != nullptr) {
      boost::system::error_code ignored;
      self->socket_->cancel(ignored);
    }
  });
}

void LoopTakeover::Finish() {
  std::vector<std::function<void()>> told;
  std::deque<base::SharedBytes> dropped;
  {
    std::lock_guard lock(mu_);
    ended_ = finished_ = true;
    strand_.reset();
    told.swap(on_end_);
    dropped.swap(queue_);
    queued_ = in_flight_ = in_flight_frames_ = 0;
    caught_up_ = nullptr;
  }
  timer_ = nullptr;
  socket_ = nullptr;
  // Outside mu_, which the callback takes.
  on_cancel_.Reset();
  for (auto& fn : told) fn();
}

}  // namespace halvorn::apis::webservice
