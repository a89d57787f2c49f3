// The one translation unit that holds Asio's and Beast's compiled parts, and
// the one reach into Asio's reactor that own_socket.h needs.
#include <sys/epoll.h>

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

#include "base/net/own_socket.h"

namespace base::net::internal {
namespace {

using Reactor = boost::asio::detail::epoll_reactor;
using State = Reactor::descriptor_state;
using Operation = boost::asio::detail::scheduler_operation;

// An explicit instantiation may name a private member; the friend function
// hands its pointer out.
template <typename Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type Get(Tag) { return M; }
};

struct TrySpeculative {
  using type = bool (State::*)[Reactor::max_ops];
  friend type Get(TrySpeculative);
};
template struct Expose<TrySpeculative, &State::try_speculative_>;
struct RegisteredEvents {
  using type = uint32_t State::*;
  friend type Get(RegisteredEvents);
};
template struct Expose<RegisteredEvents, &State::registered_events_>;
struct Descriptor {
  using type = int State::*;
  friend type Get(Descriptor);
};
template struct Expose<Descriptor, &State::descriptor_>;
struct OwnReactor {
  using type = Reactor* State::*;
  friend type Get(OwnReactor);
};
template struct Expose<OwnReactor, &State::reactor_>;
struct EpollFd {
  using type = int Reactor::*;
  friend type Get(EpollFd);
};
template struct Expose<EpollFd, &Reactor::epoll_fd_>;
// The events of the descriptor's latest report from epoll_wait, which Asio
// keeps in the operation's result until the next report.
struct TaskResult {
  using type = unsigned int Operation::*;
  friend type Get(TaskResult);
};
template struct Expose<TaskResult, &Operation::task_result_>;

// The reactor writes a report's events without the descriptor's lock, on
// whichever thread waits in epoll_wait. A stale value is harmless (see
// ShortReadDrains); the read is a single aligned word.
__attribute__((no_sanitize("thread"))) uint32_t lastReport(const State* d) {
  // A C-style cast reaches the private base.
  const auto* op = (const Operation*)d;
  return __atomic_load_n(&(op->*Get(TaskResult{})), __ATOMIC_RELAXED);
}

}  // namespace

void WaitBeforeFirstRead(Reactor::per_descriptor_data d) {
  if (d != nullptr) (d->*Get(TrySpeculative{}))[Reactor::read_op] = false;
}

bool ReadTriesFirst(Reactor::per_descriptor_data d) {
  return d != nullptr && (d->*Get(TrySpeculative{}))[Reactor::read_op];
}

bool ShortReadDrains(Reactor::per_descriptor_data d) {
  if (d == nullptr) return false;
  uint32_t& registered = d->*Get(RegisteredEvents{});
  if (registered == 0) return false;  // not registered: nothing to mark
  if ((registered & EPOLLRDHUP) == 0) {
    // First short read: reports start telling of the peer's end. A
    // modified registration reports at once what is already there, an end
    // that came with these bytes included.
    epoll_event ev{};
    ev.events = registered | EPOLLRDHUP;
    ev.data.ptr = d;
    int epfd = (d->*Get(OwnReactor{}))->*Get(EpollFd{});
    if (::epoll_ctl(epfd, EPOLL_CTL_MOD, d->*Get(Descriptor{}), &ev) != 0)
      return false;
    registered = ev.events;
    return true;
  }
  // An end reported is there for good: every report after it says so. One
  // that came after the latest report is reported still (edge-triggered),
  // and that report lets the next read try first.
  return (lastReport(d) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0;
}

}  // namespace base::net::internal
