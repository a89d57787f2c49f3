/*
 * Tells shortages from other accept errors, logs the first of an episode and, for coroutines,
 * waits before the retry. The flag Failed sets stays up until Accepted clears it.
 */
#include "base/net/accept_shortage.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace base::net {

bool AcceptShortage::Is(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool AcceptShortage::Failed(int err) {
  if (!Is(err)) return false;
  // exchange returns the old value, so of several threads failing at once just one logs.
  if (!in_episode_.exchange(true, std::memory_order_relaxed) && log_)
    log_(std::strerror(err));
  return true;
}

boost::asio::awaitable<bool> AcceptShortage::PauseAsync(
    boost::system::error_code ec) {
  if (ec.category() != boost::system::system_category() || !Failed(ec.value()))
    co_return false;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                  kPause);
  (void)co_await pause.async_wait(
      boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return true;
}

}  // namespace base::net
