// Transfers driven by one thread between them instead of each by its
// caller's: a long read that mostly waits for its peer (an event stream)
// then holds no thread of its own. The thread runs a transfer's libcurl work
// when its sockets or its timer call for it (libcurl's socket interface over
// epoll), and hands over to the transfer's owner after each round of work
// and at its end. Every callback runs on that thread and must not block; a
// callback with more to do than a round should take (a large event to map
// and copy) hands it to a helper thread (Offload).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/curl/curl.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/task_group.h"

namespace base::curl {

class Pump {
 public:
  struct Hooks {
    // After each round of work on the transfer; false ends it at once, as
    // a stop (`done` then gets success).
    std::function<bool()> after_round;
    // Once, when the transfer has ended: success, a failure of the work on
    // it, or the end of its context (the transfer's own result is in it).
    // The transfer is dropped after.
    std::function<void(Transfer& transfer, Status status)> done;
  };
  class Job;

  // Work handed to helper threads at most this many at a time; more waits
  // for a helper in order.
  static constexpr int kHelpers = 2;

  Pump();
  // Joins the thread and the helpers. Transfers still running end there,
  // their `done` not called.
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Drives `transfer`, started already (Transfer::Start; the pump takes the
  // place of RunToEnd), until it finishes, `ctx` ends or after_round says
  // stop. A context that has ended already ends the transfer before any
  // work on it. Fails when the pump has no thread and the system gives
  // none.
  Result<std::shared_ptr<Job>> Adopt(std::unique_ptr<Transfer> transfer,
                                     const Context& ctx, Hooks hooks);

  // Runs `fn` with the job's transfer on the pump's thread, followed by a
  // round as after any work (a paused transfer resumed, say), unless the
  // job has ended first. From any thread.
  void Post(const std::shared_ptr<Job>& job, std::function<void(Transfer&)> fn);

  // From a callback of a transfer (on the pump's thread): runs `work` on a
  // helper thread once the callback's round is over, so that work longer
  // than a round holds up no other transfer. Until `work` returns the pump
  // does nothing for that transfer: its sockets are not watched, its timer
  // waits, and its posts and its end (its context's as well) wait, then
  // follow in order after a round as after a Post. When no helper thread
  // can be had, `work` runs on the pump's thread after the round; outside
  // a round (in `done`), at once. What `work` throws ends the transfer
  // (`done` gets it as a failure), never the process.
  void Offload(std::function<void()> work);

  // From a transfer's write callback, which returns what it returns
  // (CURL_WRITEFUNC_PAUSE): the transfer has had its share of this round
  // (by its owner's measure, the bytes it took). libcurl keeps what it was
  // handing over; the round ends as any other, and the transfer goes on
  // once the others that are ready now have had their turn.
  size_t Yield();

  // Transfers being driven now.
  size_t Running() const;

 private:
  struct Watch;
  struct Command;
  struct Inbox;

  void run();
  void runCommands();
  void dispatch(Command& c);
  void fireTimers();
  // The work `fd` (or the timer) calls for, then what follows a round.
  void act(Job& job, curl_socket_t fd, int ev_bitmask);
  void afterWork(Job& job, Status status);
  void finish(Job& job, Status status);
  void setTimer(Job& job, long ms);
  // The job's work leaves for a helper, and comes back.
  void sendAway(Job& job);
  // `work`: how the work away ended (what it threw ends the transfer).
  void cameBack(Job& job, Status work);
  // Resumes the transfers that yielded their turn.
  void resumeYielded();
  void runHelpers();
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* job,
                      void* watch);
  static int onTimer(CURLM* multi, long ms, void* job);

  const Fd epoll_;
  // Shared with the callbacks of the transfers' contexts, which may run
  // after the pump has gone.
  const std::shared_ptr<Inbox> inbox_;
  std::jthread thread_;  // inbox_->mu (started by the first Adopt)

  // Work waiting for a helper, and the helpers running it.
  std::mutex helpers_mu_;
  std::deque<std::shared_ptr<Job>> away_;  // helpers_mu_
  int helpers_ = 0;                        // helpers_mu_
  TaskGroup helper_tasks_;

  // The pump's thread only.
  std::map<Job*, std::shared_ptr<Job>> jobs_;
  std::multimap<Clock::time_point, Job*> timers_;
  // The job whose callback runs now.
  Job* current_ = nullptr;
  // Jobs that yielded the rest of their round, to resume after the others.
  std::vector<std::shared_ptr<Job>> yielded_;
  // Ended this round: kept until the round's events are through, as an
  // event may still name them.
  std::vector<std::shared_ptr<Job>> ended_jobs_;
  std::vector<std::unique_ptr<Watch>> dead_watches_;
};

}  // namespace base::curl
