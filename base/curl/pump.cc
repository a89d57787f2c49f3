#include "base/curl/pump.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/thread.h"

namespace base::curl {

namespace {

// Runs work handed off a transfer's round: what it throws (memory it could
// not have, say) ends that transfer with the reason, never the process.
Status runGuarded(const std::function<void()>& work) {
  try {
    work();
    return {};
  } catch (const std::exception& e) {
    return Fail(std::string("work on the transfer failed: ") + e.what());
  } catch (...) {
    return Fail("work on the transfer failed");
  }
}

}  // namespace

// One transfer and what the pump knows of it.
class Pump::Job : public std::enable_shared_from_this<Job> {
 public:
  Job(Pump& pump, std::unique_ptr<Transfer> transfer, Hooks hooks)
      : pump(pump), transfer(std::move(transfer)), hooks(std::move(hooks)) {}

  Pump& pump;
  std::unique_ptr<Transfer> transfer;
  Hooks hooks;
  // Made before the pump's thread can see the job; reset when it ends.
  CallbackHandle on_cancel;
  // The pump's thread only.
  bool adopted = false;
  bool ended = false;
  std::optional<std::multimap<Clock::time_point, Job*>::iterator> timer;
  std::vector<std::unique_ptr<Watch>> watches;
  // Work its callbacks handed over this round, and whether such work is
  // away on a helper now (its `work` then belongs to the helper).
  std::function<void()> offload;
  bool away = false;
  // Paused by Yield: resumed once the others had their turn.
  bool yielded = false;
  // While away: where its timer stood, how the round before it ended (when
  // it did), and the commands that came meanwhile. Also a cancel that came
  // before the adoption.
  std::optional<Clock::time_point> timer_at;
  std::optional<Status> end_held;
  std::vector<Command> held;
};

// A socket of a transfer that epoll watches for it.
struct Pump::Watch {
  Job* job;
  curl_socket_t fd;
  uint32_t events = 0;
  bool dead = false;
};

struct Pump::Command {
  enum Kind { kAdopt, kPost, kCancel, kBack } kind;
  std::shared_ptr<Job> job;
  std::function<void(Transfer&)> fn;
  Status why;
};

// What other threads hand to the pump's thread. The callbacks that the
// transfers' contexts run hold it weakly: one that runs after the pump has
// gone finds nothing, and one that runs while it stops finds it stopping.
struct Pump::Inbox {
  Inbox() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void Wake() const {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  // Dropped once the pump stops.
  void Push(Command command) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      commands.push_back(std::move(command));
    }
    Wake();
  }

  const Fd wake;
  mutable std::mutex mu;
  std::vector<Command> commands;  // mu
  bool stopping = false;          // mu
  size_t running = 0;             // mu
};

Pump::Pump()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      inbox_(std::make_shared<Inbox>()) {
  if (epoll_.valid() && inbox_->wake.valid()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, inbox_->wake.get(), &ev);
  }
}

Pump::~Pump() {
  std::jthread thread;
  {
    std::lock_guard lock(inbox_->mu);
    inbox_->stopping = true;
    thread = std::move(thread_);
  }
  inbox_->Wake();
  if (thread.joinable()) thread.join();
  helper_tasks_.Wait();
}

Result<std::shared_ptr<Pump::Job>> Pump::Adopt(
    std::unique_ptr<Transfer> transfer, const Context& ctx, Hooks hooks) {
  if (!epoll_.valid() || !inbox_->wake.valid())
    return Fail("curl pump: no epoll or eventfd", &kIo);
  auto job =
      std::make_shared<Job>(*this, std::move(transfer), std::move(hooks));
  {
    std::lock_guard lock(inbox_->mu);
    if (inbox_->stopping) return Fail("curl pump: stopped", &kCanceled);
    if (!thread_.joinable()) {
      auto started = StartThread([this] { run(); });
      if (!started) return Fail(std::move(started).error());
      thread_ = std::move(*started);
    }
  }
  // Registered before the pump's thread can see the job, which resets it
  // when the job ends. A context that has ended already runs this at once,
  // and the pump holds that cancel until the adoption.
  job->on_cancel = ctx.OnDone([inbox = std::weak_ptr<Inbox>(inbox_),
                               weak = std::weak_ptr<Job>(job), ctx] {
    auto in = inbox.lock();
    auto j = weak.lock();
    if (in && j) {
      in->Push({Command::kCancel, std::move(j), nullptr,
                Fail(ctx.Err().value_or(Error("context canceled")))});
    }
  });
  {
    std::lock_guard lock(inbox_->mu);
    if (inbox_->stopping) return Fail("curl pump: stopped", &kCanceled);
    ++inbox_->running;
    inbox_->commands.push_back({Command::kAdopt, job, nullptr, {}});
  }
  inbox_->Wake();
  return job;
}

void Pump::Post(const std::shared_ptr<Job>& job,
                std::function<void(Transfer&)> fn) {
  inbox_->Push({Command::kPost, job, std::move(fn), {}});
}

void Pump::Offload(std::function<void()> work) {
  if (current_ == nullptr || current_->ended) {
    // Not in a round (a transfer's `done`): nothing follows to hold back,
    // and the transfer is ending already.
    (void)runGuarded(work);
    return;
  }
  // One piece of work a round: a second one follows the first.
  if (current_->offload) {
    current_->offload = [first = std::move(current_->offload),
                         second = std::move(work)] {
      first();
      second();
    };
  } else {
    current_->offload = std::move(work);
  }
}

size_t Pump::Yield() {
  if (current_ != nullptr) current_->yielded = true;
  return CURL_WRITEFUNC_PAUSE;
}

size_t Pump::Running() const {
  std::lock_guard lock(inbox_->mu);
  return inbox_->running;
}

void Pump::run() {
  std::array<epoll_event, 64> events;
  while (true) {
    runCommands();
    {
      std::lock_guard lock(inbox_->mu);
      if (inbox_->stopping) break;
    }
    int timeout = yielded_.empty() ? -1 : 0;
    if (!timers_.empty() && timeout != 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          timers_.begin()->first - Clock::now());
      timeout = static_cast<int>(
          std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
    }
    int n = ::epoll_wait(epoll_.get(), events.data(),
                         static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watch*>(events[static_cast<size_t>(i)].data.ptr);
      if (w == nullptr) {
        uint64_t count;
        (void)!::read(inbox_->wake.get(), &count, sizeof count);
        continue;
      }
      if (w->dead || w->job->ended || w->job->away) continue;
      const uint32_t got = events[static_cast<size_t>(i)].events;
      int bits = 0;
      if (got & EPOLLIN) bits |= CURL_CSELECT_IN;
      if (got & EPOLLOUT) bits |= CURL_CSELECT_OUT;
      if (got & (EPOLLERR | EPOLLHUP)) bits |= CURL_CSELECT_ERR;
      // Held: the round may end the job.
      std::shared_ptr<Job> job = w->job->shared_from_this();
      act(*job, w->fd, bits);
    }
    fireTimers();
    resumeYielded();
    ended_jobs_.clear();
    dead_watches_.clear();
  }
  // Stopping: work away on helpers returns first, as it uses its
  // transfer's owner; then what still runs ends without a word.
  helper_tasks_.Wait();
  for (auto& [ptr, job] : jobs_) {
    job->hooks = {};
    job->held.clear();
    job->on_cancel.Reset();
    job->transfer->Finish(false);
  }
  jobs_.clear();
  std::lock_guard lock(inbox_->mu);
  for (auto& c : inbox_->commands) {
    if (c.kind == Command::kAdopt) {
      c.job->on_cancel.Reset();
      c.job->transfer->Finish(false);
    }
  }
  inbox_->commands.clear();
}

void Pump::runCommands() {
  std::vector<Command> commands;
  {
    std::lock_guard lock(inbox_->mu);
    commands.swap(inbox_->commands);
  }
  for (Command& c : commands) dispatch(c);
}

void Pump::dispatch(Command& c) {
  Job& job = *c.job;
  if (c.kind == Command::kBack) {
    cameBack(job, std::move(c.why));
    return;
  }
  if (job.ended) return;
  if (c.kind == Command::kCancel && !job.adopted) {
    // Its context ended before the adoption: the cancel waits for it.
    job.held.push_back(std::move(c));
    return;
  }
  if (job.away) {
    job.held.push_back(std::move(c));
    return;
  }
  switch (c.kind) {
    case Command::kAdopt: {
      job.adopted = true;
      CURLM* multi = job.transfer->multi();
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Pump::onSocket);
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &job);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Pump::onTimer);
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &job);
      jobs_.emplace(&job, c.job);
      if (!job.held.empty()) {
        // Its context ended first (a cancel is all that can come before
        // the adoption): no work is done on it.
        finish(job, std::move(job.held.front().why));
        break;
      }
      // The transfer was added before its multi had these callbacks: its
      // first work is due now.
      act(job, CURL_SOCKET_TIMEOUT, 0);
      break;
    }
    case Command::kPost:
      current_ = &job;
      c.fn(*job.transfer);
      current_ = nullptr;
      afterWork(job, {});
      break;
    case Command::kCancel:
      finish(job, std::move(c.why));
      break;
    case Command::kBack:
      break;
  }
}

void Pump::fireTimers() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Job>> due;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    Job* job = timers_.begin()->second;
    job->timer.reset();
    timers_.erase(timers_.begin());
    due.push_back(job->shared_from_this());
  }
  for (auto& job : due) {
    if (!job->ended && !job->away) act(*job, CURL_SOCKET_TIMEOUT, 0);
  }
}

void Pump::act(Job& job, curl_socket_t fd, int ev_bitmask) {
  current_ = &job;
  Status status = job.transfer->Act(fd, ev_bitmask);
  current_ = nullptr;
  afterWork(job, std::move(status));
}

void Pump::afterWork(Job& job, Status status) {
  if (job.ended) return;
  // As RunToEnd does: the owner has what the round brought before it hears
  // of the end.
  std::optional<Status> end;
  if (!status) {
    end = std::move(status);
  } else {
    current_ = &job;
    const bool go_on = !job.hooks.after_round || job.hooks.after_round();
    current_ = nullptr;
    if (!go_on || job.transfer->finished()) end = Status{};
  }
  if (job.offload) {
    // The round's work goes on elsewhere; its end follows that work.
    job.end_held = std::move(end);
    sendAway(job);
    return;
  }
  if (end) {
    finish(job, std::move(*end));
  } else if (job.yielded) {
    yielded_.push_back(job.shared_from_this());
  }
}

void Pump::resumeYielded() {
  std::vector<std::shared_ptr<Job>> jobs;
  jobs.swap(yielded_);
  for (auto& job : jobs) {
    // One away comes back to this (cameBack).
    if (job->ended || job->away || !job->yielded) continue;
    job->yielded = false;
    current_ = job.get();
    // What libcurl kept goes to the write callback now; the rest of the
    // transfer's work follows at its timer.
    curl_easy_pause(job->transfer->easy(), CURLPAUSE_CONT);
    current_ = nullptr;
    afterWork(*job, {});
  }
}

void Pump::finish(Job& job, Status status) {
  job.ended = true;
  if (job.timer) {
    timers_.erase(*job.timer);
    job.timer.reset();
  }
  job.on_cancel.Reset();
  {
    // No longer counted by the time its owner hears of the end.
    std::lock_guard lock(inbox_->mu);
    --inbox_->running;
  }
  auto done = std::move(job.hooks.done);
  job.hooks = {};
  job.held.clear();
  if (done) done(*job.transfer, std::move(status));
  // Removing the handle tells onSocket to let go of its sockets.
  job.transfer->Finish(false);
  for (auto& w : job.watches) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w->fd, nullptr);
    w->dead = true;
    dead_watches_.push_back(std::move(w));
  }
  job.watches.clear();
  auto it = jobs_.find(&job);
  if (it != jobs_.end()) {
    ended_jobs_.push_back(std::move(it->second));
    jobs_.erase(it);
  }
}

void Pump::sendAway(Job& job) {
  job.away = true;
  // Its sockets are not watched (a socket that stays ready, or a reset
  // one, would otherwise wake the pump for nothing) and its timer waits.
  for (auto& w : job.watches)
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, w->fd, nullptr);
  if (job.timer) {
    job.timer_at = (*job.timer)->first;
    timers_.erase(*job.timer);
    job.timer.reset();
  }
  bool start = false;
  {
    std::lock_guard lock(helpers_mu_);
    away_.push_back(job.shared_from_this());
    if (helpers_ < kHelpers) {
      ++helpers_;
      start = true;
    }
  }
  if (start && !helper_tasks_.Go([this](const Context&) { runHelpers(); })) {
    std::lock_guard lock(helpers_mu_);
    --helpers_;
    if (helpers_ > 0) return;  // the running ones take it
    // No helper at all: the work runs here, after this round.
    away_.pop_back();
    auto work = std::move(job.offload);
    Status done = runGuarded(work);
    inbox_->Push(
        {Command::kBack, job.shared_from_this(), nullptr, std::move(done)});
  }
}

void Pump::runHelpers() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(helpers_mu_);
      if (away_.empty()) {
        --helpers_;
        return;
      }
      job = std::move(away_.front());
      away_.pop_front();
    }
    // The pump does nothing for the job meanwhile: `offload` is this
    // thread's until the job comes back.
    auto work = std::move(job->offload);
    job->offload = nullptr;
    Status done = runGuarded(work);
    inbox_->Push({Command::kBack, std::move(job), nullptr, std::move(done)});
  }
}

void Pump::cameBack(Job& job, Status work) {
  job.away = false;
  // Work that failed ends the transfer with its reason.
  if (!work) job.end_held = std::move(work);
  job.offload = nullptr;
  for (auto& w : job.watches) {
    epoll_event ev{};
    ev.events = w->events;
    ev.data.ptr = w.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, w->fd, &ev);
  }
  if (job.timer_at) {
    job.timer = timers_.emplace(*job.timer_at, &job);
    job.timer_at.reset();
  }
  std::vector<Command> held = std::move(job.held);
  job.held.clear();
  if (job.yielded) yielded_.push_back(job.shared_from_this());
  if (job.end_held) {
    Status end = std::move(*job.end_held);
    job.end_held.reset();
    finish(job, std::move(end));
  } else {
    // What the owner holds back or passes on now, as after a Post.
    afterWork(job, {});
  }
  for (Command& c : held) dispatch(c);
}

void Pump::setTimer(Job& job, long ms) {
  if (job.timer) {
    timers_.erase(*job.timer);
    job.timer.reset();
  }
  if (ms < 0) return;
  job.timer =
      timers_.emplace(Clock::now() + std::chrono::milliseconds(ms), &job);
}

int Pump::onSocket(CURL*, curl_socket_t fd, int what, void* job_ptr,
                   void* watch_ptr) {
  auto& job = *static_cast<Job*>(job_ptr);
  Pump& pump = job.pump;
  auto* w = static_cast<Watch*>(watch_ptr);
  if (what == CURL_POLL_REMOVE) {
    if (w == nullptr) return 0;
    ::epoll_ctl(pump.epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    curl_multi_assign(job.transfer->multi(), fd, nullptr);
    w->dead = true;
    for (auto& owned : job.watches) {
      if (owned.get() == w) {
        pump.dead_watches_.push_back(std::move(owned));
        std::swap(owned, job.watches.back());
        job.watches.pop_back();
        break;
      }
    }
    return 0;
  }
  epoll_event ev{};
  if (what & CURL_POLL_IN) ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) ev.events |= EPOLLOUT;
  if (w == nullptr) {
    job.watches.push_back(std::make_unique<Watch>(Watch{&job, fd}));
    w = job.watches.back().get();
    curl_multi_assign(job.transfer->multi(), fd, w);
    w->events = ev.events;
    ev.data.ptr = w;
    ::epoll_ctl(pump.epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  } else {
    w->events = ev.events;
    ev.data.ptr = w;
    ::epoll_ctl(pump.epoll_.get(), EPOLL_CTL_MOD, fd, &ev);
  }
  return 0;
}

int Pump::onTimer(CURLM*, long ms, void* job_ptr) {
  auto& job = *static_cast<Job*>(job_ptr);
  job.pump.setTimer(job, ms);
  return 0;
}

}  // namespace base::curl
