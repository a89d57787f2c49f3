#include "plexor/pkg/extension/client_room.h"

#include <algorithm>
#include <utility>

namespace plexor::extension {

ClientRoom::ClientRoom(Options options) : opts_(std::move(options)) {}

std::shared_ptr<ClientRoom::Holder> ClientRoom::Join(
    std::function<void()> wake, std::function<void()> cut) {
  return std::shared_ptr<Holder>(
      new Holder(shared_from_this(), std::move(wake), std::move(cut)));
}

// Whether, with `grant` more for `h`, every message in progress could still
// end: taken smallest need first, each needs no more than the room that the
// messages in progress do not hold, and gives back what it held once whole
// (whole commands leave the room by themselves).
bool ClientRoom::safe(const Holder& h, size_t grant) const {
  struct Part {
    size_t need;
    size_t held;
  };
  std::vector<Part> parts;
  parts.reserve(readers_.size());
  size_t held = 0;
  size_t needed = 0;
  for (const Holder* r : readers_) {
    const size_t more = r == &h ? grant : 0;
    parts.push_back({r->need() - more, r->granted_ + more});
    held += r->granted_ + more;
    needed += r->need() - more;
  }
  if (held > shareable()) return false;
  size_t avail = shareable() - held;
  if (needed <= avail) return true;  // all of them at once
  std::sort(parts.begin(), parts.end(),
            [](const Part& a, const Part& b) { return a.need < b.need; });
  for (const Part& p : parts) {
    if (p.need > avail) return false;
    avail += p.held;
  }
  return true;
}

void ClientRoom::enqueue(Holder& h) {
  if (h.waiting_) return;
  h.waiting_ = true;
  // One that holds little goes ahead of those that hold much.
  auto at = waiters_.end();
  if (h.held() < kLight) {
    at = std::find_if(waiters_.begin(), waiters_.end(),
                      [](const Holder* w) { return w->held() >= kLight; });
  }
  waiters_.insert(at, &h);
  checkDue();
}

void ClientRoom::unqueue(Holder& h) {
  if (!h.waiting_) return;
  h.waiting_ = false;
  std::erase(waiters_, &h);
}

void ClientRoom::pump() {
  if (pumping_) return;
  pumping_ = true;
  std::vector<Holder*> woken;
  size_t starting = 0;  // room the woken starts may take
  // A grant to a message can make another's safe (the one furthest along
  // needs less): once more round while some are made.
  for (size_t before = ~size_t{0}; before != woken.size();) {
    before = woken.size();
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      Holder* h = *it;
      const size_t taken = used_ + starting;
      const size_t free = h->freeFor(taken, h->want_ == 0);
      if (h->want_ == 0) {
        if (free < kFirstRead) {
          ++it;
          continue;
        }
        starting += kFirstRead;
        h->may_start_ = true;
      } else {
        const size_t g =
            std::min({h->need(), h->received_ + h->want_ - h->granted_, free});
        if (g == 0 || h->granted_ + g <= h->received_ || !safe(*h, g)) {
          ++it;
          continue;
        }
        h->granted_ += g;
        used_ += g;
      }
      h->waiting_ = false;
      h->want_ = 0;
      woken.push_back(h);
      it = waiters_.erase(it);
    }
  }
  pumping_ = false;
  for (Holder* h : woken) h->wake_();
}

void ClientRoom::give(size_t n) {
  used_ -= std::min(used_, n);
  pump();
}

void ClientRoom::checkDue() {
  if (on_check_due_) on_check_due_();
}

ClientRoom::Clock::time_point ClientRoom::NextCheck() const {
  auto due = Clock::time_point::max();
  if (waiters_.empty()) return due;
  for (const Holder* r : readers_) {
    if (r->charged()) due = std::min(due, r->paid_until_);
  }
  return due;
}

void ClientRoom::CheckPace() {
  if (waiters_.empty()) return;
  const auto now = opts_.now();
  // (A cut only tells the client's reader; no holder goes meanwhile.)
  for (Holder* r : std::vector<Holder*>(readers_)) {
    if (!r->charged() || r->paid_until_ > now) continue;
    r->Abandon();
    r->cut_();
  }
}

// ---------------------------------------------------------------------------

ClientRoom::Holder::Holder(std::shared_ptr<ClientRoom> room,
                           std::function<void()> wake,
                           std::function<void()> cut)
    : room_(std::move(room)), wake_(std::move(wake)), cut_(std::move(cut)) {}

ClientRoom::Holder::~Holder() {
  Leave();
  room_->give(whole_);
}

size_t ClientRoom::Holder::freeFor(size_t used, bool start) const {
  // The last of the room is kept for messages of clients holding little to
  // start in: a small command is whole in its first read, and then only
  // waits to be written, so a client with small commands finds room however
  // many others flood. Messages in progress never count on it.
  const ClientRoom& r = *room_;
  const size_t top =
      start && held() < kLight ? r.opts_.capacity : r.shareable();
  return top > used ? top - used : 0;
}

bool ClientRoom::Holder::MayStart() {
  ClientRoom& r = *room_;
  if (waiting_) return false;  // still in line
  if (std::exchange(may_start_, false)) return true;
  if (freeFor(r.used_, true) >= kFirstRead &&
      (r.waiters_.empty() || held() < kLight)) {
    return true;
  }
  want_ = 0;
  r.enqueue(*this);
  r.pump();  // its turn may be now
  return !waiting_ && std::exchange(may_start_, false);
}

void ClientRoom::Holder::InProgress(size_t received) {
  ClientRoom& r = *room_;
  received_ = received;
  if (in_progress_) return;
  in_progress_ = true;
  paid_until_ = paused_at_ = r.opts_.now();
  paid_until_ += r.opts_.pace_window;
  r.readers_.push_back(this);
}

bool ClientRoom::Holder::Request(size_t want) {
  if (Readable() > 0) return true;
  if (waiting_) return false;  // still in line
  ClientRoom& r = *room_;
  want_ = std::max<size_t>(want, 1);
  if (r.waiters_.empty() || held() < kLight) {
    const size_t free = freeFor(r.used_, false);
    const size_t g = std::min({need(), received_ + want_ - granted_, free});
    if (granted_ + g > received_ && r.safe(*this, g)) {
      granted_ += g;
      r.used_ += g;
      want_ = 0;
      return true;
    }
  }
  r.enqueue(*this);
  r.pump();  // its turn may be now
  return Readable() > 0;
}

void ClientRoom::Holder::Reading(bool on) {
  if (on == reading_) return;
  const ClientRoom& r = *room_;
  const auto now = r.opts_.now();
  reading_ = on;
  if (!on) {
    paused_at_ = now;
    return;
  }
  // Time the relay itself did not read it (waiting for room, or for its
  // client's commands to leave) is not the client's to make up.
  paid_until_ =
      std::min(paid_until_ + (now - paused_at_), now + r.opts_.pace_window);
  if (granted_ > 0) room_->checkDue();
}

void ClientRoom::Holder::Received(size_t n) {
  const ClientRoom& r = *room_;
  received_ += n;
  if (n == 0) return;
  // Credit for the bytes gained, in time: a window's worth for a share of
  // what the message holds, and no more than a window ahead. A message
  // behind keeps its debt: a byte now and then does not wipe it out.
  const size_t quota = std::max<size_t>(1, received_ / kPaceShare);
  const auto now = r.opts_.now();
  const auto credit = std::chrono::duration_cast<Clock::duration>(
      r.opts_.pace_window *
      (static_cast<double>(n) / static_cast<double>(quota)));
  paid_until_ = std::min(paid_until_ + credit, now + r.opts_.pace_window);
}

size_t ClientRoom::Holder::endMessage() {
  if (in_progress_) {
    std::erase(room_->readers_, this);
    in_progress_ = false;
  }
  received_ = 0;
  reading_ = false;
  return std::exchange(granted_, 0);
}

void ClientRoom::Holder::Finish(size_t size) {
  ClientRoom& r = *room_;
  const size_t granted = endMessage();
  whole_ += size;
  if (size >= granted) {
    r.used_ += size - granted;  // what the first read took, unasked
    r.pump();                   // its need no longer counts
  } else {
    r.give(granted - size);
  }
}

void ClientRoom::Holder::Abandon() { room_->give(endMessage()); }

void ClientRoom::Holder::TakeWhole(size_t size) {
  whole_ += size;
  room_->used_ += size;
}

void ClientRoom::Holder::GiveWhole(size_t size) {
  size = std::min(size, whole_);
  whole_ -= size;
  room_->give(size);
}

void ClientRoom::Holder::Leave() {
  room_->unqueue(*this);
  may_start_ = false;
  Abandon();
}

}  // namespace plexor::extension
