// A time limit on the operations of an Asio socket in a coroutine: when it
// passes, the socket is closed, so the pending operation ends with an error
// and Expired() says why. For event-loop code only (include from .cc files).
//
//   IoDeadline limit(sock, 2s);
//   co_await asio::async_read(sock, buf, asio::use_awaitable);  // throws
//   ... catch: limit.Expired() ? "i/o timeout" : the error
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace base::net {

template <typename Socket>
class IoDeadline {
 public:
  IoDeadline(Socket& sock, std::chrono::steady_clock::duration d)
      : timer_(sock.get_executor()), state_(std::make_shared<State>()) {
    timer_.expires_after(d);
    timer_.async_wait([&sock, state = state_](boost::system::error_code ec) {
      // The handler may run after this object and the socket are gone; on
      // one event loop `alive` says whether they are.
      if (ec || !state->alive) return;
      state->expired = true;
      boost::system::error_code ignored;
      sock.close(ignored);
    });
  }
  ~IoDeadline() {
    state_->alive = false;
    timer_.cancel();
  }
  IoDeadline(const IoDeadline&) = delete;
  IoDeadline& operator=(const IoDeadline&) = delete;

  bool Expired() const { return state_->expired; }

 private:
  struct State {
    bool alive = true;
    bool expired = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace base::net
