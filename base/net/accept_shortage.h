// A listener short of descriptors, socket buffers or memory: accept fails
// with EMFILE, ENFILE, ENOBUFS or ENOMEM while the connection waits in the
// backlog. That passes once others let go of what they hold, so every
// listener pauses and tries again, never ends or spins on it, and tells of
// it once per episode.
//
//   AcceptShortage shortage([](std::string_view err) { log(err); });
//   while (true) {
//     tcp::socket conn(executor);
//     error_code ec = co_await AcceptOwned(acceptor, conn);  // own_socket.h
//     if (ec && co_await shortage.PauseAsync(ec)) continue;
//     if (ec) ...  // the listener's own rule for other errors
//     shortage.Accepted();
//     ...
//   }
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <string_view>

namespace base::net {

class AcceptShortage {
 public:
  // How long a listener waits before it accepts again.
  static constexpr std::chrono::milliseconds kPause{100};
  using LogFunc = std::function<void(std::string_view err)>;

  // `log` gets the error's text at the first shortage of each episode.
  explicit AcceptShortage(LogFunc log = {}) : log_(std::move(log)) {}

  // Whether a failed accept's errno is a shortage.
  static bool Is(int err);

  // After a failed accept: false when `err` is no shortage (the listener's
  // own rule applies). Otherwise true, after logging the first of an
  // episode: the caller pauses kPause and accepts again.
  bool Failed(int err);
  // After an accepted connection: a later shortage is a new episode.
  void Accepted() { in_episode_.store(false, std::memory_order_relaxed); }

  // Failed for `ec`, then the pause on the coroutine's executor.
  boost::asio::awaitable<bool> PauseAsync(boost::system::error_code ec);

 private:
  LogFunc log_;
  std::atomic<bool> in_episode_{false};
};

}  // namespace base::net
