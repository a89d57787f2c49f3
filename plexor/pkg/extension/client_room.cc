#include "plexor/pkg/extension/client_room.h"

#include <algorithm>
#include <utility>

namespace plexor::extension {

bool ClientRoom::ByGrant::operator()(const Holder* a, const Holder* b) const {
  if (a->granted_ != b->granted_) return a->granted_ < b->granted_;
  return a->seq_ > b->seq_;  // the last of equals is the oldest
}

bool ClientRoom::ByDue::operator()(const Holder* a, const Holder* b) const {
  if (a->paid_until_ != b->paid_until_) return a->paid_until_ < b->paid_until_;
  return a->seq_ < b->seq_;
}

class ClientRoom::Rekey {
 public:
  explicit Rekey(Holder& h) : h_(h), r_(*h.room_) {
    if (h_.in_progress_) r_.readers_.erase(&h_);
    if (h_.charged_in_) r_.charged_.erase(&h_);
  }
  ~Rekey() {
    if (h_.in_progress_) r_.readers_.insert(&h_);
    h_.charged_in_ = h_.charged();
    if (h_.charged_in_) r_.charged_.insert(&h_);
  }
  Rekey(const Rekey&) = delete;
  Rekey& operator=(const Rekey&) = delete;

 private:
  Holder& h_;
  ClientRoom& r_;
};

ClientRoom::ClientRoom(Options options) : opts_(std::move(options)) {}

std::shared_ptr<ClientRoom::Holder> ClientRoom::Join(
    std::function<void()> wake, std::function<void()> cut) {
  return std::shared_ptr<Holder>(
      new Holder(shared_from_this(), std::move(wake), std::move(cut)));
}

// Whether every message in progress could still end: taken smallest need
// first, each needs no more than the room that the messages in progress do
// not hold, and gives back what it held once whole (whole commands leave
// the room by themselves). Each needs what it lacks of the largest message,
// so the smallest need is the largest grant, and once that one has ended
// the others have at least its grant more to end in: it comes down to the
// first. With `g` more for `h`, of the room `s` that messages in progress
// may take, they hold `held + g`, and the furthest along has the larger of
// `h`'s grant and the others' largest.
size_t ClientRoom::mostSafe(const Holder& h) {
  ++work_;
  const size_t s = shareable();
  const size_t l = opts_.largest;
  if (granted_ > s) return 0;
  const size_t free = s - granted_;
  // Not in progress: its grant is not counted among those that must end.
  if (!h.in_progress_ || free + h.granted_ >= l) return free;
  // `h` stays behind the others' furthest along.
  size_t top = 0;
  for (auto it = readers_.rbegin(); it != readers_.rend(); ++it) {
    if (*it != &h) {
      top = (*it)->granted_;
      break;
    }
  }
  return free + top >= l ? free + top - l : 0;
}

void ClientRoom::enqueue(Holder& h) {
  if (h.waiting_) return;
  Rekey k(h);
  h.waiting_ = true;
  // One that holds little goes ahead of those that hold much.
  const bool light = h.held() < kLight;
  h.queue_ = !light ? &heavy_ : h.want_ == 0 ? &light_starters_ : &light_;
  h.at_ = h.queue_->insert(h.queue_->end(), &h);
  checkDue();
}

void ClientRoom::unqueue(Holder& h) {
  if (!h.waiting_) return;
  Rekey k(h);
  h.waiting_ = false;
  h.queue_->erase(h.at_);
  h.queue_ = nullptr;
}

// Serves `h` if the room has space for what it waits for.
bool ClientRoom::serve(Holder& h, size_t& starting,
                       std::vector<Holder*>& woken) {
  ++work_;
  const size_t free = h.freeFor(used_ + starting, h.want_ == 0);
  if (h.want_ == 0) {
    if (free < kFirstRead) return false;
    starting += kFirstRead;  // room the woken starts may take
    h.may_start_ = true;
  } else {
    const size_t g =
        std::min({h.need(), h.received_ + h.want_ - h.granted_, free});
    if (g == 0 || h.granted_ + g <= h.received_ || g > mostSafe(h)) {
      return false;
    }
    h.grant(g);
  }
  unqueue(h);
  h.want_ = 0;
  woken.push_back(&h);
  return true;
}

void ClientRoom::pump() {
  if (pumping_ || closed_) return;
  pumping_ = true;
  std::vector<Holder*> woken;
  size_t starting = 0;
  // Small commands start in the room's last MiB, which no one else takes.
  while (!light_starters_.empty() &&
         serve(*light_starters_.front(), starting, woken)) {
  }
  // The message furthest along may always take what is free: until it has
  // ended, the others may only share what it leaves.
  if (!readers_.empty()) {
    Holder& top = **readers_.rbegin();
    if (top.waiting_ && top.want_ > 0) serve(top, starting, woken);
  }
  // A grant leaves no more room or safety to those behind: the first that
  // cannot be served holds up the rest.
  bool stopped = false;
  for (auto* q : {&light_, &heavy_}) {
    while (!stopped && !q->empty())
      stopped = !serve(*q->front(), starting, woken);
  }
  pumping_ = false;
  for (Holder* h : woken) h->wake_();
}

void ClientRoom::give(size_t n) {
  used_ -= std::min(used_, n);
  pump();
}

void ClientRoom::checkDue() {
  if (on_check_due_ && !closed_) on_check_due_();
}

ClientRoom::Clock::time_point ClientRoom::NextCheck() const {
  if (waiting() == 0 || charged_.empty()) return Clock::time_point::max();
  return (*charged_.begin())->paid_until_;
}

void ClientRoom::CheckPace() {
  if (waiting() == 0 || closed_) return;
  const auto now = opts_.now();
  // (A cut only tells the client's reader; no holder goes meanwhile.)
  while (!charged_.empty() && waiting() > 0) {
    Holder* r = *charged_.begin();
    ++work_;
    if (r->paid_until_ > now) break;
    r->Abandon();
    r->cut_();
  }
}

// ---------------------------------------------------------------------------

ClientRoom::Holder::Holder(std::shared_ptr<ClientRoom> room,
                           std::function<void()> wake,
                           std::function<void()> cut)
    : room_(std::move(room)),
      wake_(std::move(wake)),
      cut_(std::move(cut)),
      seq_(room_->joined_++) {}

ClientRoom::Holder::~Holder() {
  Leave();
  room_->give(whole_);
}

void ClientRoom::Holder::grant(size_t g) {
  ClientRoom::Rekey k(*this);
  granted_ += g;
  room_->used_ += g;
  if (in_progress_) room_->granted_ += g;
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
      (r.waiting() == 0 || held() < kLight)) {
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
  ClientRoom::Rekey k(*this);
  in_progress_ = true;
  r.granted_ += granted_;
  paid_until_ = paused_at_ = r.opts_.now();
  paid_until_ += r.opts_.pace_window;
}

bool ClientRoom::Holder::Request(size_t want) {
  if (Readable() > 0) return true;
  if (waiting_) return false;  // still in line
  ClientRoom& r = *room_;
  want_ = std::max<size_t>(want, 1);
  if (r.waiting() == 0 || held() < kLight) {
    const size_t free = freeFor(r.used_, false);
    const size_t g = std::min({need(), received_ + want_ - granted_, free});
    if (granted_ + g > received_ && g <= r.mostSafe(*this)) {
      grant(g);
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
  ClientRoom::Rekey k(*this);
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
  ClientRoom::Rekey k(*this);
  paid_until_ = std::min(paid_until_ + credit, now + r.opts_.pace_window);
}

size_t ClientRoom::Holder::endMessage() {
  ClientRoom::Rekey k(*this);
  if (in_progress_) {
    room_->granted_ -= granted_;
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
