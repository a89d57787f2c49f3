// Noticing clients that leave while their request's handler runs: a thread
// of its own looks at their connections, so that a client that goes away
// cancels its request also while every thread of the event loops is inside
// a handler (each waiting, say, on a peer that does not answer). Internal
// to the server.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "halvorn/apis/webservice/sync_io.h"

namespace halvorn::apis::webservice {

// Watches a connection while a handler runs long enough to be looked at:
// a peer that has gone away cancels the request; one that only closed its
// sending side after the request (a half-close) keeps it. Both look alike
// when the read side ends, so an HTTP/1.1 peer whose response has not begun
// gets an interim "100 Continue", which clients skip: a peer that closed its
// socket answers it with a reset.
struct RequestWatch {
  int fd = -1;
  SyncIo* io = nullptr;
  bool probe_allowed = false;
  base::CancelFunc cancel;
  int64_t started = 0;

  // ClientWatcher's, under its lock.
  uint64_t id = 0;          // while watched
  bool armed = false;       // watching has begun (it begins at most once)
  bool done = false;        // the request has ended
  int64_t probe_until = 0;  // a probe waits for a reset until then

  // From the handler: an end of input, seen already or later, cancels.
  void EndOnEOF();
  // From the watcher: the end of input came; whether that ends the request.
  bool SawEOF();

 private:
  std::mutex mu;
  bool eof_ends = false;  // the handler asked: end of input cancels
  bool saw_eof = false;
};

class ClientWatcher {
 public:
  ClientWatcher();
  ~ClientWatcher();
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

  // Starts the watching thread; a watcher not started watches nothing.
  base::Status Start();

  // Starts watching `w`, once.
  void Watch(const std::shared_ptr<RequestWatch>& w);

  // The request has ended: its socket is not used from here on.
  void Forget(RequestWatch& w);

 private:
  enum class Next { kStop, kAgain, kProbe };

  bool rearm(RequestWatch& w, uint64_t id, int op, uint32_t events);
  void stopLocked(RequestWatch& w);
  // What an event on a watched connection tells; outside the lock (the
  // request cannot end meanwhile: Forget waits).
  Next check(RequestWatch& w, uint32_t events);
  void run();
  // After an event on `w`: watches on, probes, or stops. Under the lock.
  void afterCheckLocked(RequestWatch& w, uint64_t id, Next next);
  // A peer that took a probe without a reset only half-closed: its request
  // goes on. Under the lock.
  void endProbesLocked();

  const base::Fd epoll_fd_;
  const base::Fd wake_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, std::shared_ptr<RequestWatch>> watched_;
  uint64_t next_id_ = 1;  // 0 is the wake-up
  uint64_t checking_ = 0;
  size_t probes_ = 0;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace halvorn::apis::webservice
