// Transfers driven by one thread between them instead of each by its
// caller's: a long read that mostly waits for its peer (an event stream)
// then holds no thread of its own. The thread runs a transfer's libcurl work
// when its sockets or its timer call for it (libcurl's socket interface over
// epoll), and hands over to the transfer's owner after each round of work
// and at its end. Every callback runs on that thread and must not block.
#pragma once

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

  Pump();
  // Joins the thread. Transfers still running end there, their `done` not
  // called.
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Drives `transfer`, started already (Transfer::Start; the pump takes the
  // place of RunToEnd), until it finishes, `ctx` ends or after_round says
  // stop. Fails when the pump has no thread and the system gives none.
  Result<std::shared_ptr<Job>> Adopt(std::unique_ptr<Transfer> transfer,
                                     const Context& ctx, Hooks hooks);

  // Runs `fn` with the job's transfer on the pump's thread, followed by a
  // round as after any work (a paused transfer resumed, say), unless the
  // job has ended first. From any thread.
  void Post(const std::shared_ptr<Job>& job, std::function<void(Transfer&)> fn);

  // Transfers being driven now.
  size_t Running() const;

 private:
  struct Watch;
  struct Command;

  void wake();
  void push(Command command);
  void run();
  void runCommands();
  void fireTimers();
  // The work `fd` (or the timer) calls for, then what follows a round.
  void act(Job& job, curl_socket_t fd, int ev_bitmask);
  void afterWork(Job& job, Status status);
  void finish(Job& job, Status status);
  void setTimer(Job& job, long ms);
  static int onSocket(CURL* easy, curl_socket_t fd, int what, void* job,
                      void* watch);
  static int onTimer(CURLM* multi, long ms, void* job);

  const Fd epoll_;
  const Fd wake_;

  mutable std::mutex mu_;
  std::vector<Command> commands_;  // mu_
  bool stopping_ = false;          // mu_
  size_t running_ = 0;             // mu_
  std::jthread thread_;            // mu_ (started by the first Adopt)

  // The pump's thread only.
  std::map<Job*, std::shared_ptr<Job>> jobs_;
  std::multimap<Clock::time_point, Job*> timers_;
  // Ended this round: kept until the round's events are through, as an
  // event may still name them.
  std::vector<std::shared_ptr<Job>> ended_jobs_;
  std::vector<std::unique_ptr<Watch>> dead_watches_;
};

}  // namespace base::curl
