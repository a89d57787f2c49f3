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

// One transfer and what the pump knows of it.
class Pump::Job : public std::enable_shared_from_this<Job> {
 public:
  Job(Pump& pump, std::unique_ptr<Transfer> transfer, Hooks hooks)
      : pump(pump), transfer(std::move(transfer)), hooks(std::move(hooks)) {}

  Pump& pump;
  std::unique_ptr<Transfer> transfer;
  Hooks hooks;
  CallbackHandle on_cancel;
  // The pump's thread only.
  bool ended = false;
  std::optional<std::multimap<Clock::time_point, Job*>::iterator> timer;
  std::vector<std::unique_ptr<Watch>> watches;
};

// A socket of a transfer that epoll watches for it.
struct Pump::Watch {
  Job* job;
  curl_socket_t fd;
  bool dead = false;
};

struct Pump::Command {
  enum Kind { kAdopt, kPost, kCancel } kind;
  std::shared_ptr<Job> job;
  std::function<void(Transfer&)> fn;
  Status why;
};

Pump::Pump()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_.valid() && wake_.valid()) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  }
}

Pump::~Pump() {
  std::jthread thread;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake();
}

void Pump::wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void Pump::push(Command command) {
  {
    std::lock_guard lock(mu_);
    commands_.push_back(std::move(command));
  }
  wake();
}

Result<std::shared_ptr<Pump::Job>> Pump::Adopt(
    std::unique_ptr<Transfer> transfer, const Context& ctx, Hooks hooks) {
  if (!epoll_.valid() || !wake_.valid())
    return Fail("curl pump: no epoll or eventfd", &kIo);
  auto job =
      std::make_shared<Job>(*this, std::move(transfer), std::move(hooks));
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail("curl pump: stopped", &kCanceled);
    if (!thread_.joinable()) {
      auto started = StartThread([this] { run(); });
      if (!started) return Fail(std::move(started).error());
      thread_ = std::move(*started);
    }
    ++running_;
    commands_.push_back({Command::kAdopt, job, nullptr, {}});
  }
  wake();
  // After the adoption in the pump's order: an ended context ends it then.
  job->on_cancel = ctx.OnDone([this, weak = std::weak_ptr<Job>(job), ctx] {
    if (auto j = weak.lock()) {
      push({Command::kCancel, std::move(j), nullptr,
            Fail(ctx.Err().value_or(Error("context canceled")))});
    }
  });
  return job;
}

void Pump::Post(const std::shared_ptr<Job>& job,
                std::function<void(Transfer&)> fn) {
  push({Command::kPost, job, std::move(fn), {}});
}

size_t Pump::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Pump::run() {
  std::array<epoll_event, 64> events;
  while (true) {
    runCommands();
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    int timeout = -1;
    if (!timers_.empty()) {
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
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      if (w->dead || w->job->ended) continue;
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
    ended_jobs_.clear();
    dead_watches_.clear();
  }
  // Stopping: what still runs ends without a word.
  for (auto& [ptr, job] : jobs_) {
    job->hooks = {};
    job->on_cancel.Reset();
    job->transfer->Finish(false);
  }
  jobs_.clear();
  std::lock_guard lock(mu_);
  for (auto& c : commands_) {
    if (c.kind == Command::kAdopt) c.job->transfer->Finish(false);
  }
  commands_.clear();
}

void Pump::runCommands() {
  std::vector<Command> commands;
  {
    std::lock_guard lock(mu_);
    commands.swap(commands_);
  }
  for (Command& c : commands) {
    Job& job = *c.job;
    switch (c.kind) {
      case Command::kAdopt: {
        CURLM* multi = job.transfer->multi();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Pump::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &job);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Pump::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &job);
        jobs_.emplace(&job, c.job);
        // The transfer was added before its multi had these callbacks: its
        // first work is due now.
        act(job, CURL_SOCKET_TIMEOUT, 0);
        break;
      }
      case Command::kPost:
        if (job.ended) break;
        c.fn(*job.transfer);
        afterWork(job, {});
        break;
      case Command::kCancel:
        if (!job.ended) finish(job, std::move(c.why));
        break;
    }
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
    if (!job->ended) act(*job, CURL_SOCKET_TIMEOUT, 0);
  }
}

void Pump::act(Job& job, curl_socket_t fd, int ev_bitmask) {
  afterWork(job, job.transfer->Act(fd, ev_bitmask));
}

void Pump::afterWork(Job& job, Status status) {
  if (job.ended) return;
  // As RunToEnd does: the owner has what the round brought before it hears
  // of the end.
  if (!status) {
    finish(job, std::move(status));
  } else if (job.hooks.after_round && !job.hooks.after_round()) {
    finish(job, {});
  } else if (job.transfer->finished()) {
    finish(job, {});
  }
}

void Pump::finish(Job& job, Status status) {
  job.ended = true;
  if (job.timer) {
    timers_.erase(*job.timer);
    job.timer.reset();
  }
  job.on_cancel.Reset();
  auto done = std::move(job.hooks.done);
  job.hooks = {};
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
  std::lock_guard lock(mu_);
  --running_;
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
    ev.data.ptr = w;
    ::epoll_ctl(pump.epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  } else {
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
