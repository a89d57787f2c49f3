#include "halvorn/apis/webservice/loop_takeover.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <iterator>

#include "halvorn/apis/webservice/server_impl.h"
#include "halvorn/apis/webservice/stream.h"
#include "halvorn/infra/dlog/dlog.h"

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

const std::shared_ptr<OutRoom>& LoopIo::room() const {
  return server_.out_room;
}

const std::string& LoopIo::remote() const { return conn_.remote; }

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

void OutRoom::Join(const std::shared_ptr<LoopTakeover>& t) {
  std::lock_guard lock(mu_);
  members_.emplace(t.get(), t);
}

void OutRoom::Leave(const LoopTakeover* t) {
  {
    std::lock_guard lock(mu_);
    members_.erase(t);
  }
  if (left_) left_();
}

size_t OutRoom::clients() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

bool OutRoom::MakeRoom(const LoopTakeover* asker, size_t own, size_t more) {
  std::lock_guard lock(mu_);
  if (meter_->Fits(more)) return true;
  // Those that may go, the most held first; of two holding as much, the
  // one whose writes stopped going out longest ago (it does not read). One
  // within its share never goes, nor one that holds less than the asker
  // would, unless it holds as much as the asker does now and has written
  // nothing since the asker last did: a client that reads takes a burst
  // that others only hold.
  const size_t share = meter_->limit() / std::max<size_t>(members_.size(), 1);
  const int64_t asker_progress = asker != nullptr ? asker->progress() : 0;
  struct Candidate {
    size_t held;
    int64_t progress;
    const LoopTakeover* key;
  };
  std::vector<Candidate> candidates;
  for (const auto& [key, weak] : members_) {
    if (key == asker) continue;
    const size_t held = key->held();
    const int64_t progress = key->progress();
    if (held <= share) continue;
    if (held > own + more || (held >= own && progress < asker_progress))
      candidates.push_back({held, progress, key});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) {
              if (a.held != b.held) return a.held > b.held;
              return a.progress < b.progress;
            });
  for (const Candidate& c : candidates) {
    if (meter_->Fits(more)) break;
    auto it = members_.find(c.key);
    if (it == members_.end()) continue;
    std::shared_ptr<LoopTakeover> victim = it->second.lock();
    members_.erase(it);
    // Under mu_ (the room's, then the victim's own): no member takes the
    // room's lock while it holds its own.
    if (victim) victim->Evict(meter_->used(), meter_->limit());
  }
  return meter_->Fits(more);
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

size_t LoopTakeover::costLocked(const base::SharedBytes& frame) const {
  return room_ && frame.Holders() == 0 ? frame.size() : 0;
}

bool LoopTakeover::roomLocked(std::unique_lock<std::mutex>& lock, size_t more) {
  if (!room_ || more == 0 || room_->meter()->Fits(more)) return true;
  const std::shared_ptr<OutRoom> room = room_;
  const size_t own = heldLocked();
  lock.unlock();
  const bool made = room->MakeRoom(this, own, more);
  lock.lock();
  return made && !ended_;
}

bool LoopTakeover::Push(base::SharedBytes frame) {
  std::unique_lock lock(mu_);
  if (ended_ || closing_) return false;
  if (!roomLocked(lock, costLocked(frame))) {
    if (!ended_) endLocked();
    return false;
  }
  if (ended_ || closing_) return false;
  queueLocked(std::move(frame));
  return true;
}

bool LoopTakeover::Reserve(size_t bytes) {
  std::unique_lock lock(mu_);
  if (ended_) return false;
  if (bytes > reserved_ && !roomLocked(lock, bytes - reserved_)) {
    if (!ended_) endLocked();
    return false;
  }
  if (ended_) return false;
  if (room_) {
    if (bytes > reserved_) room_->meter()->Add(bytes - reserved_);
    if (bytes < reserved_) room_->meter()->Sub(reserved_ - bytes);
  }
  reserved_ = bytes;
  heldChangedLocked();
  return true;
}

bool LoopTakeover::Offer(base::SharedBytes frame, size_t max_frames) {
  std::unique_lock lock(mu_);
  if (ended_ || closing_ || waitingFramesLocked() >= max_frames) return false;
  if (!roomLocked(lock, costLocked(frame))) return false;
  // Looked at again: the lock was let go of while room was made.
  if (ended_ || closing_ || waitingFramesLocked() >= max_frames) return false;
  queueLocked(std::move(frame));
  return true;
}

void LoopTakeover::endLocked() {
  ended_ = true;
  releaseLocked();
  wakeLocked();
}

void LoopTakeover::Evict(size_t used, size_t limit) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  infra::dlog::APP(ctx_).Infof(
      "long-lived response to {} ended: it held {} bytes, among the most "
      "while its clients held {} of {}",
      remote_, heldLocked(), used, limit);
  endLocked();
}

void LoopTakeover::releaseLocked() {
  if (room_) {
    for (const auto& f : queue_) f.Release();
    for (const auto& f : writing_) f.Release();
  }
  // The loop keeps its own copies of what it writes until the write
  // returns, which the end cancels. What the producer gathers stays counted
  // until it lets go of this response (the destructor): its bytes live as
  // long.
  queue_.clear();
  writing_.clear();
  queued_ = in_flight_ = 0;
  heldChangedLocked();
}

LoopTakeover::~LoopTakeover() {
  if (room_) room_->meter()->Sub(reserved_);
}

bool LoopTakeover::Behind() const {
  std::lock_guard lock(mu_);
  return behindLocked();
}

size_t LoopTakeover::waitingFramesLocked() const {
  return queue_.size() + writing_.size();
}

bool LoopTakeover::behindLocked() const {
  return queued_ >= kStreamBehind ||
         (waitingFramesLocked() > 0 && room_ && room_->meter()->Full());
}

bool LoopTakeover::caughtUpLocked() const {
  return waitingFramesLocked() == 0 ||
         (queued_ < kStreamBehind / 2 && !(room_ && room_->meter()->Full()));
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
  if (room_) frame.Hold(room_->meter());
  queued_ += frame.size();
  queue_.push_back(std::move(frame));
  heldChangedLocked();
  wakeLocked();
}

bool LoopTakeover::Begin(LoopIo& io, asio::steady_timer& timer) {
  timer_ = &timer;
  socket_ = &io.socket();
  const bool entered = io.Enter();
  progress_.store(NowTicks(), std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    strand_ = timer.get_executor();
    remote_ = io.remote();
    room_ = io.room();
    if (room_) {
      // What was queued before counts from now on.
      for (const auto& f : queue_) f.Hold(room_->meter());
      room_->meter()->Add(reserved_);
    }
    if (!entered) ended_ = true;
  }
  if (room_) room_->Join(shared_from_this());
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
    batch.push_back(queue_.front());
    writing_.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (!batch.empty()) return Next::kWrite;
  return closing_ ? Next::kClose : Next::kWait;
}

void LoopTakeover::Written(std::vector<base::SharedBytes>& batch) {
  batch.clear();
  progress_.store(NowTicks(), std::memory_order_relaxed);
  std::function<void()> caught_up;
  {
    std::lock_guard lock(mu_);
    // Empty when the client was ended meanwhile, which let go of them.
    if (room_) {
      for (const auto& f : writing_) f.Release();
    }
    writing_.clear();
    in_flight_ = 0;
    heldChangedLocked();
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
  std::shared_ptr<OutRoom> room;
  {
    std::lock_guard lock(mu_);
    ended_ = finished_ = true;
    strand_.reset();
    told.swap(on_end_);
    releaseLocked();
    caught_up_ = nullptr;
    room = room_;
  }
  // Without mu_: the room takes its own lock first.
  if (room) room->Leave(this);
  timer_ = nullptr;
  socket_ = nullptr;
  // Outside mu_, which the callback takes.
  on_cancel_.Reset();
  for (auto& fn : told) fn();
}

}  // namespace halvorn::apis::webservice
