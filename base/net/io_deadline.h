// A time limit on the operations of an Asio socket in a coroutine: when it
// passes, the socket is closed, so the pending operation ends with an error
// and Expired() says why. For event-loop code only (include from .cc files),
// on an event loop run by one thread.
//
//   IoDeadline limit(sock, 2s);
//   co_await asio::async_read(sock, buf, asio::use_awaitable);  // throws
//   ... catch: limit.Expired() ? "i/o timeout" : the error
//
// The limits of one event loop share one timer, set for the earliest of
// them. A limit that starts later than the timer, or ends before it, leaves
// the timer alone (no timer of its own, no system call); when the timer
// fires it closes what has expired and sets itself for the earliest limit
// left. Paths that start several limits per query pay a list insertion each.
#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

namespace base::net {

// The limits of one event loop (a service of its execution context).
class IoDeadlines : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  static inline boost::asio::execution_context::id id;

  struct Entry {
    Clock::time_point at;
    void (*expire)(void* sock) = nullptr;  // closes the socket
    void* sock = nullptr;
    bool expired = false;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  explicit IoDeadlines(boost::asio::execution_context& ctx) : service(ctx) {}

  template <typename Executor>
  static IoDeadlines& Of(const Executor& ex) {
    return boost::asio::use_service<IoDeadlines>(
        boost::asio::query(ex, boost::asio::execution::context));
  }

  template <typename Executor>
  void Add(Entry& e, const Executor& ex) {
    e.prev = nullptr;
    e.next = head_;
    if (head_ != nullptr) head_->prev = &e;
    head_ = &e;
    if (!timer_) timer_.emplace(ex);
    if (e.at < armed_) Arm(e.at);
  }

  // Takes out an entry that has not expired (expired ones are out already).
  void Remove(Entry& e) {
    if (e.expired) return;
    if (e.prev != nullptr)
      e.prev->next = e.next;
    else
      head_ = e.next;
    if (e.next != nullptr) e.next->prev = e.prev;
    // A timer waiting for nothing would keep the loop's run() from
    // returning.
    if (head_ == nullptr && timer_ && armed_ != Clock::time_point::max()) {
      armed_ = Clock::time_point::max();
      timer_->cancel();
    }
  }

 private:
  // Deadlines still alive (in the frames the loop destroys after this)
  // take themselves out as before; none expires any more.
  void shutdown() override { timer_.reset(); }

  void Arm(Clock::time_point at) {
    armed_ = at;
    timer_->expires_at(at);  // ends a wait for a later time (aborted)
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) Fire();
    });
  }

  void Fire() {
    armed_ = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Entry* e = head_; e != nullptr;) {
      Entry* after = e->next;
      if (e->at <= now) {
        Remove(*e);
        e->expired = true;
        e->expire(e->sock);
      } else if (e->at < next) {
        next = e->at;
      }
      e = after;
    }
    if (next != Clock::time_point::max())
      Arm(next);
    else
      timer_->cancel();  // a wait set after the firing, for nothing now
  }

  Entry* head_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  // What the timer waits for; max() while it waits for nothing.
  Clock::time_point armed_ = Clock::time_point::max();
};

template <typename Socket>
class IoDeadline {
 public:
  IoDeadline(Socket& sock, std::chrono::steady_clock::duration d)
      : deadlines_(IoDeadlines::Of(sock.get_executor())) {
    entry_.at = IoDeadlines::Clock::now() + d;
    entry_.expire = &Expire;
    entry_.sock = &sock;
    deadlines_.Add(entry_, sock.get_executor());
  }
  ~IoDeadline() { deadlines_.Remove(entry_); }
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  bool Expired() const { return entry_.expired; }

 private:
  static void Expire(void* sock) {
    boost::system::error_code ignored;
    static_cast<Socket*>(sock)->close(ignored);
  }

  IoDeadlines::Entry entry_;
  IoDeadlines& deadlines_;
};

}  // namespace base::net
