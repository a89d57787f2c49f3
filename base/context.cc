#include "base/context.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace base {
namespace internal {

struct ValueNode {
  std::string key;
  std::any value;
  std::shared_ptr<const ValueNode> parent;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const ErrorKind* reason = nullptr;
  std::shared_ptr<const Error> cause;  // set by a CancelCauseFunc
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  // What the end of this context ends or runs, in the order registered: a
  // child context, or a callback. A vector keeps its room, so a context
  // whose children come and go one at a time (a connection's requests)
  // registers them without allocating.
  struct Entry {
    uint64_t id;
    std::weak_ptr<CancelState> child;
    std::function<void()> fn;
  };
  std::vector<Entry> entries;
  // While Cancel runs the entries: those it took (run in order from
  // fire_next), the thread running them and the id of the callback running
  // now (0 between two), whose end `ran` tells.
  std::vector<Entry> firing;
  size_t fire_next = 0;
  std::thread::id firing_thread;
  uint64_t running = 0;
  std::condition_variable ran;
  // Registration in the parent, removed when this state ends first or goes
  // unended (the last copy of its context dropped without a cancel). Held
  // strongly: the parent's end, its deadline included, must still reach
  // this child after every copy of the parent's context has gone.
  std::shared_ptr<CancelState> parent;
  uint64_t parent_id = 0;

  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  // Nothing can end this state any more: its entry in the parent would only
  // hold its memory until the parent ends, which for a long-lived parent
  // (a server's, a connection's) is never.
  ~CancelState() {
    if (parent) parent->Unregister(parent_id);
  }

  // Runs what the end of this context runs, one entry at a time, on the
  // calling thread. An entry not yet run can still be unregistered (it then
  // never runs); unregistering the one that runs waits for its end.
  void Cancel(const ErrorKind* why,
              std::shared_ptr<const Error> why_detail = nullptr) {
    std::shared_ptr<CancelState> link;
    uint64_t link_id = 0;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      reason = why;
      cause = why_detail;
      firing.swap(entries);
      firing_thread = std::this_thread::get_id();
      link = std::move(parent);
      link_id = parent_id;
    }
    cv.notify_all();
    while (true) {
      Entry e;
      {
        std::lock_guard lock(mu);
        if (running != 0) {
          running = 0;
          ran.notify_all();
        }
        if (fire_next == firing.size()) {
          std::vector<Entry>().swap(firing);
          fire_next = 0;
          break;
        }
        e = std::move(firing[fire_next++]);
        if (e.fn) running = e.id;
      }
      if (e.fn) {
        e.fn();
      } else if (auto c = e.child.lock()) {
        c->Cancel(why, why_detail);
      }
    }
    if (link) link->Unregister(link_id);
  }

  // Returns 0 when already done (fn was run inline).
  uint64_t Register(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        uint64_t id = next_id++;
        entries.push_back({id, {}, std::move(fn)});
        return id;
      }
    }
    fn();
    return 0;
  }

  // The same for a child context, which ends with this one's reason.
  uint64_t RegisterChild(const std::shared_ptr<CancelState>& child) {
    const ErrorKind* why;
    std::shared_ptr<const Error> why_detail;
    {
      std::lock_guard lock(mu);
      if (!done) {
        uint64_t id = next_id++;
        entries.push_back({id, child, {}});
        return id;
      }
      why = reason;
      why_detail = cause;
    }
    child->Cancel(why, std::move(why_detail));
    return 0;
  }

  // Once this returns, the entry's callback is not running and never will,
  // unless this is the thread running it (a callback may drop its own
  // handle, or another's of the same context).
  void Unregister(uint64_t id) {
    std::function<void()> drop;  // destroyed after the lock is released
    std::unique_lock lock(mu);
    // Ids grow with each registration: the entries are in id order.
    auto find = [id](std::vector<Entry>& v, size_t from) {
      auto it = std::lower_bound(
          v.begin() + static_cast<std::ptrdiff_t>(from), v.end(), id,
          [](const Entry& e, uint64_t v) { return e.id < v; });
      return it != v.end() && it->id == id ? it : v.end();
    };
    if (auto it = find(entries, 0); it != entries.end()) {
      drop = std::move(it->fn);
      entries.erase(it);
    } else if (auto f = find(firing, fire_next); f != firing.end()) {
      drop = std::move(f->fn);  // its turn has not come: it never runs
      f->child.reset();
    } else if (running == id && firing_thread != std::this_thread::get_id()) {
      ran.wait(lock, [&] { return running != id; });
    }
  }
};

namespace {

// One process-wide thread fires deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Add(Clock::time_point when, std::weak_ptr<CancelState> state) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      // Most contexts end long before their deadline (a DNS lookup, for
      // one), and the thread sleeps until the earliest entry: without this,
      // a steady stream of short-lived contexts piles up for a whole
      // timeout, holding their memory, and the thread then drops them all
      // at once with the lock held.
      while (!queue_.empty() && Ended(queue_.top().state)) queue_.pop();
      // Only a deadline before the one the thread sleeps until needs it
      // awake: the queue emptied here does not mean the thread saw it so.
      // (The thread alone sets wake_at_: it may find this entry gone and
      // sleep on until its old time.)
      earliest = when < wake_at_;
      queue_.push(Entry{when, std::move(state)});
      if (!thread_.joinable()) {
        // Without a thread to spare the entry waits in the queue: the next
        // deadline set tries again.
        if (auto t = StartThread([this](std::stop_token st) { Run(st); }))
          thread_ = std::move(*t);
      }
    }
    // The timer thread sleeps until the earliest deadline: a later one
    // changes nothing for it, and waking it for each would cost a context
    // switch per deadline set (one per DNS query, for one).
    if (earliest) cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<CancelState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  void Run(std::stop_token st) {
    ::pthread_setname_np(::pthread_self(), "ctx-deadlines");
    std::unique_lock lock(mu_);
    // The latest deadline of an entry dropped before it: until then the
    // thread sleeps as if that entry were still there, so that the contexts
    // made meanwhile (whose deadlines come later) need no wakeup each.
    Clock::time_point dropped_until{};
    while (!st.stop_requested()) {
      const auto now = Clock::now();
      if (queue_.empty()) {
        if (now < dropped_until) {
          SleepUntil(lock, st, dropped_until);
        } else {
          wake_at_ = Clock::time_point::max();
          cv_.wait(lock, st, [&] { return !queue_.empty(); });
        }
        continue;
      }
      auto when = queue_.top().when;
      if (now < when && Ended(queue_.top().state)) {
        // Most contexts end long before their deadline (a DNS lookup, for
        // one): dropping theirs at once lets the thread sleep until a live
        // one instead of waking once for every deadline ever set.
        dropped_until = std::max(dropped_until, when);
        queue_.pop();
        continue;
      }
      if (now < when) {
        SleepUntil(lock, st, when);
        continue;
      }
      auto state = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto s = state.lock()) s->Cancel(&kDeadlineExceeded);
      lock.lock();
    }
  }

  // Until `until`, or until an entry due before it arrives.
  void SleepUntil(std::unique_lock<std::mutex>& lock, std::stop_token& st,
                  Clock::time_point until) {
    wake_at_ = until;
    cv_.wait_until(lock, st, until, [&] {
      return !queue_.empty() && queue_.top().when < until;
    });
  }

  static bool Ended(const std::weak_ptr<CancelState>& state) {
    auto s = state.lock();
    if (!s) return true;
    std::lock_guard lock(s->mu);
    return s->done;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  // When the thread wakes next on its own (never while it waits for work).
  Clock::time_point wake_at_ = Clock::time_point::max();
  std::jthread thread_;
};

}  // namespace
}  // namespace internal

using internal::CancelState;

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CallbackHandle::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Unregister(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Context::Background() { return Context(); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<CancelState>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
  }
  Context child = parent;
  child.state_ = state;
  if (parent.state_) {
    uint64_t id = parent.state_->RegisterChild(state);
    if (id != 0) {
      // The parent may be cancelled on another thread from here on, ending
      // this child; the link is read under the same lock.
      std::lock_guard lock(state->mu);
      state->parent = parent.state_;
      state->parent_id = id;
    }
  }
  CancelFunc cancel = [weak = std::weak_ptr<CancelState>(state)] {
    if (auto s = weak.lock()) s->Cancel(&kCanceled);
  };
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> Context::WithCancelCause(
    const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  CancelCauseFunc with_cause = [weak = std::weak_ptr<CancelState>(ctx.state_)](
                                   Error cause) {
    if (auto s = weak.lock()) {
      s->Cancel(&kCanceled, std::make_shared<const Error>(std::move(cause)));
    }
  };
  return {std::move(ctx), std::move(with_cause)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(
    const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    if (ctx.state_->deadline && *ctx.state_->deadline <= deadline) {
      return {std::move(ctx), std::move(cancel)};
    }
    ctx.state_->deadline = deadline;
  }
  if (deadline <= Clock::now()) {
    ctx.state_->Cancel(&kDeadlineExceeded);
  } else {
    internal::DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(std::string key, std::any value) const {
  Context out = *this;
  out.values_ = std::make_shared<const internal::ValueNode>(
      internal::ValueNode{std::move(key), std::move(value), values_});
  return out;
}

const std::any* Context::Value(std::string_view key) const {
  for (auto* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  return Error(std::string(state_->reason->name), state_->reason);
}

std::optional<Error> Context::Cause() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->done) return std::nullopt;
  if (state_->cause) return *state_->cause;
  return Error(std::string(state_->reason->name), state_->reason);
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!state_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    // Never done: blocking forever is what was asked for.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

CallbackHandle Context::OnDone(std::function<void()> fn) const {
  if (!state_) return {};
  uint64_t id = state_->Register(std::move(fn));
  if (id == 0) return {};
  return CallbackHandle(state_, id);
}

Status SleepFor(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return std::unexpected(*ctx.Err());
  return {};
}

}  // namespace base
