// The room that CDP clients' commands take in the relay, all clients
// together: the bytes of commands waiting for their turn to the extension
// (whole) and of messages being read (in progress). It is bounded, and past
// the bound clients are not read: they wait, unread, instead of failing.
//
// What a message in progress holds follows the bytes it has received, with a
// read's worth to spare: the first read of a message (a few KiB, which tells
// its size) takes nothing, and each later read takes room for itself first.
// Room is granted so that every message read on can end. How large a
// message will be is not known before its end (it may come in parts), so
// each may need up to the largest a client may send. A grant is made only
// if, afterwards, the messages in progress could still each be completed in
// turn, smallest need first, by the room that messages in progress do not
// hold (whole commands always leave: they are written, or fail). So no set
// of half-read messages can hold the room that each needs to end: those
// behind the one furthest along share what the largest message leaves.
//
// Clients waiting for room are served in the order they came, except that
// one holding little (small commands) goes ahead of those holding much, and
// the last MiB of the room is for their messages to start in: a client that
// sends small commands waits for no flood. A client whose
// message holds room while others wait keeps a pace in proportion to what
// that message holds (a 24th of it every pace window; a byte at least), or
// it is cut and its room goes to those waiting. Single-threaded, like the
// relay.
//
// Every message in progress needs what is left to the largest message, so
// "each could end in turn" comes down to one sum and one maximum: the
// messages in progress are kept in order of what they were granted, and a
// grant, a start or an end costs a look at the top, not at every one. A
// pump serves waiters in order and stops at the first it cannot serve (the
// one furthest along goes first, as nothing else can free the room); the
// messages in progress behind a pace are kept in order of their due time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <vector>

namespace plexor::extension {

class ClientRoom : public std::enable_shared_from_this<ClientRoom> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    size_t capacity;
    // The largest message a client may send (at most `capacity`).
    size_t largest;
    // The pace window: a message holding room that others wait for must
    // gain a share of what it holds in every such span.
    std::chrono::milliseconds pace_window;
    // The clock the pace is measured by.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  // A message's first read takes at most this much; nothing is granted for
  // it. (The read buffer a client's connection has anyway.)
  static constexpr size_t kFirstRead = 4 << 10;
  // Room a read takes at most.
  static constexpr size_t kChunk = 256 << 10;
  // A holder with less than this goes ahead of those with more, and its
  // messages may start in the last kLightReserve of the room (no more than
  // what the largest message leaves), which messages in progress never take.
  static constexpr size_t kLight = 256 << 10;
  static constexpr size_t kLightReserve = 1 << 20;
  // A message holding room must gain a kPaceShare-th of it per window.
  static constexpr size_t kPaceShare = 24;

  class Holder;
  explicit ClientRoom(Options options);

  // One client's part of the room. `wake` runs when it may go on after
  // waiting; `cut` when its message fell behind the pace while others
  // waited (the holder's message is abandoned first).
  std::shared_ptr<Holder> Join(std::function<void()> wake,
                               std::function<void()> cut);

  // `f` runs whenever the next pace check (NextCheck) may have come
  // earlier.
  void SetOnCheckDue(std::function<void()> f) { on_check_due_ = std::move(f); }
  // When a pace check is next due (time_point::max() when none is).
  Clock::time_point NextCheck() const;
  // Cuts the messages whose pace is overdue while others wait.
  void CheckPace();

  // The relay stops: nobody is served or cut any more, and holders leave
  // without a pump each.
  void Close() { closed_ = true; }

  size_t capacity() const { return opts_.capacity; }
  // Bytes held (whole commands and granted to messages in progress).
  size_t used() const { return used_; }
  size_t waiting() const {
    return light_starters_.size() + light_.size() + heavy_.size();
  }
  // Holders looked at so far (in pumps, safety checks and pace checks): what
  // the room's upkeep costs, for tests.
  uint64_t work() const { return work_; }

 private:
  friend class Holder;
  // Orders by what was granted (the oldest first among equals), and by when
  // the pace is due.
  struct ByGrant {
    bool operator()(const Holder* a, const Holder* b) const;
  };
  struct ByDue {
    bool operator()(const Holder* a, const Holder* b) const;
  };
  // Takes a holder out of the ordered sets while its keys change, and puts
  // it back where it now belongs.
  class Rekey;
  // The most that may be granted to `h` now with every message in progress
  // still able to end in turn.
  size_t mostSafe(const Holder& h);
  // The room messages in progress may take: all but the light's reserve.
  size_t shareable() const {
    return opts_.capacity -
           std::min(kLightReserve, opts_.capacity - opts_.largest);
  }
  void enqueue(Holder& h);
  void unqueue(Holder& h);
  // Serves the waiters the room now has space for, in order, up to the
  // first that it cannot serve.
  void pump();
  bool serve(Holder& h, size_t& starting, std::vector<Holder*>& woken);
  void give(size_t n);
  void checkDue();

  Options opts_;
  std::function<void()> on_check_due_;
  size_t used_ = 0;
  // Holders with a message in progress, by what they were granted, and the
  // sum of that.
  std::set<Holder*, ByGrant> readers_;
  size_t granted_ = 0;
  // Those whose pace counts (reading, not waiting, holding room), by when it
  // is due.
  std::set<Holder*, ByDue> charged_;
  // Holders waiting, in the order they are served: those holding little
  // that wait to start a message (in the room's last MiB, so no one else
  // holds them up), then those holding little, then the rest.
  std::list<Holder*> light_starters_;
  std::list<Holder*> light_;
  std::list<Holder*> heavy_;
  uint64_t joined_ = 0;
  uint64_t work_ = 0;
  bool pumping_ = false;
  bool closed_ = false;
};

class ClientRoom::Holder {
 public:
  ~Holder();
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Whether a new message may be read now. False: the holder waits, and
  // `wake` runs once it may.
  bool MayStart();
  // The message goes on past its first read, which got `received` bytes.
  void InProgress(size_t received);
  // Bytes the message may read now with room it was granted.
  size_t Readable() const {
    return granted_ > received_ ? granted_ - received_ : 0;
  }
  // Asks room for the message's next read, at most `want` bytes. True when
  // some is granted now (Readable() > 0); else the holder waits, and `wake`
  // runs once some is.
  bool Request(size_t want);
  // A read of the message is outstanding (the pace counts only then) or
  // not.
  void Reading(bool on);
  void Received(size_t n);
  // The message is whole (`size` bytes): it becomes a command of the
  // client's, holding `size` bytes of the room (taken if need be) until
  // GiveWhole.
  void Finish(size_t size);
  // The message is dropped: its room goes back.
  void Abandon();
  // A whole message of `size` bytes read in its first read.
  void TakeWhole(size_t size);
  // A command's bytes leave the room (written, or dropped).
  void GiveWhole(size_t size);
  // Leaves the queue and drops a message in progress (the client is gone);
  // its whole commands are given back as they leave.
  void Leave();

  size_t whole() const { return whole_; }
  size_t held() const { return whole_ + granted_; }
  bool in_progress() const { return in_progress_; }

 private:
  friend class ClientRoom;
  Holder(std::shared_ptr<ClientRoom> room, std::function<void()> wake,
         std::function<void()> cut);
  size_t need() const { return room_->opts_.largest - granted_; }
  void grant(size_t g);
  // The message is over: what it was granted.
  size_t endMessage();
  // Room this holder may take when `used` is held, to start a message or
  // for one in progress.
  size_t freeFor(size_t used, bool start) const;
  bool charged() const { return reading_ && !waiting_ && granted_ > 0; }

  std::shared_ptr<ClientRoom> room_;
  std::function<void()> wake_;
  std::function<void()> cut_;
  const uint64_t seq_;  // joined in this order
  size_t whole_ = 0;
  // The message in progress.
  bool in_progress_ = false;
  size_t received_ = 0;
  size_t granted_ = 0;
  bool reading_ = false;
  // The pace: when the message's credit runs out, and since when the relay
  // has not read it.
  ClientRoom::Clock::time_point paid_until_{};
  ClientRoom::Clock::time_point paused_at_{};
  // Waiting: to start a message (want_ 0) or for a grant, in `queue_`.
  bool waiting_ = false;
  size_t want_ = 0;
  std::list<Holder*>* queue_ = nullptr;
  std::list<Holder*>::iterator at_;
  bool charged_in_ = false;  // in the room's charged_
  bool may_start_ = false;   // its turn to start came while it waited
};

}  // namespace plexor::extension
