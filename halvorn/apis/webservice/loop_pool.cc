#include "halvorn/apis/webservice/loop_pool.h"

#include <algorithm>
#include <cstring>

#include "base/thread.h"
#include "halvorn/apis/webservice/deadline.h"

namespace halvorn::apis::webservice {

namespace {

// How often the pool checks for blocked handlers while requests run; when
// a check finds none running it sleeps until the next request starts.
constexpr auto kSupervisorTick = std::chrono::milliseconds(5);
// A loop whose threads are all in handlers gets another thread once none of
// them has come free for this long: each is held by a handler that blocks
// or streams, and whatever arrives on the loop waits for one to end.
constexpr auto kStalledFor = kSupervisorTick;

}  // namespace

PoolThread::PoolThread(std::function<void()> run)
    : run_(std::make_unique<std::function<void()>>(std::move(run))) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  if (kStack != 0) ::pthread_attr_setstacksize(&attr, kStack);
  error_ = ::pthread_create(&id_, &attr, &PoolThread::body, run_.get());
  ::pthread_attr_destroy(&attr);
}

PoolThread::~PoolThread() {
  if (error_ == 0) ::pthread_join(id_, nullptr);
}

void* PoolThread::body(void* run) {
  (*static_cast<std::function<void()>*>(run))();
  return nullptr;
}

LoopPool::LoopPool(size_t loops, size_t max_threads, ClientWatcher& watcher)
    : max_threads_(max_threads), watcher_(watcher) {
  for (size_t k = 0; k < loops; ++k) loops_.push_back(std::make_unique<Loop>());
}

LoopPool::~LoopPool() {
  Stop();
  Clear();
}

base::Status LoopPool::Start() {
  std::lock_guard lock(mu_);
  if (!workers_.empty()) return {};
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    ++l->threads;
    ++total_threads_;
    workers_.emplace_back([l] { l->ioc.run(); });
    // Without a thread of its own the loop cannot serve at all.
    if (int err = workers_.back().thread.error(); err != 0) {
      workers_.pop_back();
      return base::Failf("http: event loop: start thread: {}",
                         std::strerror(err));
    }
  }
  auto supervisor = base::StartThread([this] { supervise(); });
  if (!supervisor)
    return base::Fail("http: supervisor: " + supervisor.error().message());
  supervisor_ = std::move(*supervisor);
  return {};
}

void LoopPool::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (supervisor_.joinable()) supervisor_.join();
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->ioc.stop();
  }
  // Joins; handlers still running see their context end.
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
}

void LoopPool::addThread(Loop& loop) {
  // mu_ is held. Threads that have left are joined here.
  for (auto it = workers_.begin(); it != workers_.end();) {
    it = it->finished && it->finished->load() ? workers_.erase(it) : ++it;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ++loop.threads;
  ++total_threads_;
  auto run = [this, &loop, finished] {
    while (loop.ioc.run_one() > 0) {
      size_t t = loop.threads.load();
      if (t - loop.busy.load() > 1 &&
          loop.threads.compare_exchange_strong(t, t - 1)) {
        break;
      }
    }
    std::lock_guard lock(mu_);
    --total_threads_;
    finished->store(true);
  };
  workers_.emplace_back(std::move(run), finished);
  if (workers_.back().thread.error() != 0) {
    // The system is short of threads: the loop goes on with those it has,
    // and the supervisor tries again on a later tick.
    workers_.pop_back();
    --loop.threads;
    --total_threads_;
  }
}

void LoopPool::Enter(Loop& loop, std::shared_ptr<RequestWatch> watch) {
  {
    std::lock_guard lock(loop.mu);
    loop.running.push_back(std::move(watch));
  }
  // Ordered against the supervisor, which sets supervisor_asleep_ before it
  // looks at `entered` a last time: one of the two sees the other.
  loop.entered.fetch_add(1);
  loop.busy.fetch_add(1);
  // The first request after a settled spell wakes the supervisor.
  if (supervisor_asleep_.load() && supervisor_asleep_.exchange(false)) {
    std::lock_guard lock(mu_);
    cv_.notify_one();
  }
}

void LoopPool::Leave(Loop& loop, const std::shared_ptr<RequestWatch>& watch) {
  loop.busy.fetch_sub(1);
  std::lock_guard lock(loop.mu);
  auto it = std::find(loop.running.begin(), loop.running.end(), watch);
  if (it != loop.running.end()) {
    std::swap(*it, loop.running.back());
    loop.running.pop_back();
  }
}

void LoopPool::supervise() {
  std::vector<uint64_t> seen(loops_.size(), 0);
  std::unique_lock lock(mu_);
  // Nothing to do until a handler starts: no handler runs, or every one
  // that runs is watched already and each loop has a thread to spare (long
  // streams). Ticking through such spells would cost a wake-up every tick.
  bool settled = true;
  while (!stopping_) {
    if (settled) {
      supervisor_asleep_ = true;
      bool started = false;
      for (size_t i = 0; i < loops_.size(); ++i) {
        started = started || loops_[i]->entered.load() != seen[i];
      }
      if (started) {
        supervisor_asleep_ = false;  // one started since the last look
      } else {
        cv_.wait(lock, [&] { return stopping_ || !supervisor_asleep_; });
      }
      settled = false;
      continue;
    }
    cv_.wait_for(lock, kSupervisorTick, [&] { return stopping_; });
    int64_t watch_before = TicksAfter(-kSupervisorTick);
    int64_t stall_before = TicksAfter(-kStalledFor);
    bool pending = false;
    for (size_t i = 0; i < loops_.size(); ++i) {
      Loop& l = *loops_[i];
      seen[i] = l.entered.load();
      // The latest start among the handlers running now.
      int64_t youngest = 0;
      {
        std::lock_guard loop_lock(l.mu);
        for (auto& w : l.running) {
          youngest = std::max(youngest, w->started);
          if (w->started < watch_before) {
            watcher_.Watch(w);
          } else {
            pending = true;  // to be watched at a later tick
          }
        }
      }
      // Handlers that start and end within a tick leave a loop merely busy.
      // Judging by the handlers' own start times, not by whether any started
      // lately, also catches streams that end and are followed by the next
      // one queued behind them, each shorter than a few ticks. (A single
      // look could be a thread the machine did not schedule in time; then a
      // thread too many leaves again soon.)
      size_t busy = l.busy.load();
      if (busy > 0 && busy >= l.threads.load()) {
        pending = true;
        if (youngest < stall_before && total_threads_ < max_threads_)
          addThread(l);
      }
    }
    settled = !pending;
  }
}

}  // namespace halvorn::apis::webservice
