/*
 * Watches the sockets of running requests on one epoll thread and cancels a request whose client
 * has gone. Watch registers a socket, run waits for its event, check judges it without the lock,
 * and afterCheckLocked re-arms or drops it under mu_. A client that closed only its sending side
 * may still want its answer, so it can be probed with an interim response first. Forget ends a
 * watch and waits for a check in progress. Start must succeed before anything is reported.
 */
#include "halvorn/apis/webservice/client_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "base/thread.h"
#include "halvorn/apis/webservice/deadline.h"

namespace halvorn::apis::webservice {

namespace {

// How long a peer that closed its sending side may take to reset the
// connection after the probe (see RequestWatch).
constexpr auto kProbeWait = std::chrono::milliseconds(500);

}  // namespace

void RequestWatch::EndOnEOF() {
  {
    std::lock_guard lock(mu);
    eof_ends = true;
    // Whichever of EndOnEOF and SawEOF takes mu second sees both flags, so the cancel is not lost
    // in either order. It runs after the lock is released.
    if (!saw_eof) return;
  }
  cancel();
}

bool RequestWatch::SawEOF() {
  std::lock_guard lock(mu);
  saw_eof = true;
  return eof_ends;
}

ClientWatcher::ClientWatcher()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Id 0 marks the wake descriptor in run, and in a RequestWatch it means not registered.
  ev.data.u64 = 0;
  if (epoll_fd_.valid() && wake_fd_.valid())
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev);
}

ClientWatcher::~ClientWatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The eventfd stays readable until it is read, so the wake-up holds even if run has just tested
  // stopping_ and is not yet waiting.
  if (wake_fd_.valid()) ::eventfd_write(wake_fd_.get(), 1);
  if (thread_.joinable()) thread_.join();
}

base::Status ClientWatcher::Start() {
  if (!epoll_fd_.valid() || !wake_fd_.valid())
    return base::Fail("http: client watcher: no descriptors for epoll");
  auto thread = base::StartThread([this] { run(); });
  if (!thread)
    return base::Fail("http: client watcher: " + thread.error().message());
  thread_ = std::move(*thread);
  return {};
}

void ClientWatcher::Watch(const std::shared_ptr<RequestWatch>& w) {
  std::lock_guard lock(mu_);
  if (w->done || w->armed) return;
  w->armed = true;
  // Events carry this id, not the descriptor, whose number the system may reuse: a late event then
  // finds no entry instead of another request.
  uint64_t id = next_id_++;
  // Readable with data, at its end or on an error; the end may have come
  // already, which reports at once.
  if (!rearm(*w, id, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP)) return;
  w->id = id;
  watched_.emplace(id, w);
}

void ClientWatcher::Forget(RequestWatch& w) {
  std::unique_lock lock(mu_);
  // Set before waiting, so that afterCheckLocked leaves the watch to this call. A cancel callback
  // run by check must not call Forget on its own watch: checking_ is cleared only after check
  // returns.
  w.done = true;
  if (w.id == 0) return;
  cv_.wait(lock, [&] { return checking_ != w.id; });
  if (w.id != 0) stopLocked(w);
}

bool ClientWatcher::rearm(RequestWatch& w, uint64_t id, int op,
                          uint32_t events) {
  epoll_event ev{};
  // One report disarms the socket until the next EPOLL_CTL_MOD, so unread data does not spin the
  // loop. Errors and hang-ups are reported even with `events` 0.
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  return ::epoll_ctl(epoll_fd_.get(), op, w.fd, &ev) == 0;
}

void ClientWatcher::stopLocked(RequestWatch& w) {
  epoll_event ignored{};
  ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, w.fd, &ignored);
  if (w.probe_until != 0) --probes_;
  w.probe_until = 0;
  watched_.erase(w.id);
  w.id = 0;
}

ClientWatcher::Next ClientWatcher::check(RequestWatch& w, uint32_t events) {
  if (w.probe_until != 0) {
    // Only a reset wakes a probe: the peer had gone.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) w.cancel();
    return Next::kStop;
  }
  char c;
  // Peeking leaves the byte for the connection's real reader.
  ssize_t n = ::recv(w.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // More requests or the body: nothing to tell.
  if (n > 0) return Next::kStop;
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return Next::kAgain;
    w.cancel();
    return Next::kStop;
  }
  if (w.SawEOF()) {
    w.cancel();
    return Next::kStop;
  }
  if (!w.probe_allowed || !w.io->TrySendInterim(kInterimContinue))
    return Next::kStop;
  // A peer that is wholly gone answers the interim response with a reset, which wakes the probe;
  // one that still reads stays quiet until the probe runs out.
  return Next::kProbe;
}

void ClientWatcher::afterCheckLocked(RequestWatch& w, uint64_t id, Next next) {
  if (w.done || w.id != id) return;
  switch (next) {
    case Next::kProbe:
      // Only a reset (an error or hang-up) reports from here on.
      if (rearm(w, id, EPOLL_CTL_MOD, 0)) {
        w.probe_until = TicksAfter(kProbeWait);
        ++probes_;
        return;
      }
      break;
    case Next::kAgain:
      if (rearm(w, id, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP)) return;
      break;
    case Next::kStop:
      break;
  }
  // Also reached when re-arming fails, since a disarmed socket would stay in the map unreported.
  stopLocked(w);
}

void ClientWatcher::endProbesLocked() {
  if (probes_ == 0) return;
  int64_t now = NowTicks();
  // Collected first, because stopLocked erases from watched_ and would break the loop over it.
  std::vector<RequestWatch*> ended;
  for (auto& [id, w] : watched_) {
    if (w->probe_until != 0 && w->probe_until <= now) ended.push_back(w.get());
  }
  for (RequestWatch* w : ended) stopLocked(*w);
}

void ClientWatcher::run() {
  epoll_event events[64];
  while (true) {
    int timeout = -1;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (probes_ > 0) {
        int64_t first = INT64_MAX;
        for (auto& [id, w] : watched_) {
          if (w->probe_until != 0) first = std::min(first, w->probe_until);
        }
        // Sleeps until the earliest probe ends; without probes the wait has no limit.
        timeout = MsUntil(first);
      }
    }
    int n = ::epoll_wait(epoll_fd_.get(), events, std::size(events), timeout);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        eventfd_t ignored;
        (void)::eventfd_read(wake_fd_.get(), &ignored);
        continue;
      }
      std::shared_ptr<RequestWatch> w;
      {
        std::lock_guard lock(mu_);
        auto it = watched_.find(id);
        if (it == watched_.end()) continue;
        // This reference keeps the watch alive while check runs without mu_.
        w = it->second;
        checking_ = id;
      }
      Next next = check(*w, events[i].events);
      {
        std::lock_guard lock(mu_);
        checking_ = 0;
        afterCheckLocked(*w, id, next);
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    // Runs after the events, so a reset in the same batch still cancels its request before the
    // probe expires.
    endProbesLocked();
  }
}

}  // namespace halvorn::apis::webservice
