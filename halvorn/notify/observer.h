// The notify observer: follows the agent's global event stream for the life
// of the process and turns three kinds of agent events into desktop
// notifications: a session asking for a permission, a session asking the
// user a question, and a session that finished after more than 180 s busy.
//
// Events are read on one task; notifications leave one at a time, in event
// order, from a send queue on a second task, so a slow bridge never holds up
// the reading. Each Start begins a new generation: work of an earlier one
// (a queued send, a busy time, an event handled late) is dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/rererora/model/session.h"
#include "halvorn/clients/rererora/service/global_event_stream.h"
#include "halvorn/notify/notify.h"

namespace halvorn::clients::rererora {
struct Client;
}

namespace halvorn::notify {

class Observer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Opens the agent's global event stream.
  using EventSource =
      std::function<base::Result<clients::rererora::service::GlobalEventStream>(
          const base::Context&)>;
  // Reads one agent session (for its title).
  using SessionGetter =
      std::function<base::Result<clients::rererora::model::Session>(
          const base::Context&, const std::string& session_id)>;

  // A session busy longer than this notifies when it finishes.
  static constexpr std::chrono::seconds kLongRunning{180};
  // The title lookup's limit when a finished session is notified.
  static constexpr std::chrono::seconds kTitleTimeout{5};

  struct Options {
    std::function<TimePoint()> now;  // the system clock when absent
    std::chrono::milliseconds reconnect_delay{2000};
    // Notifications waiting beyond this are dropped (with a warning), so a
    // bridge that hangs cannot make the queue grow without bound.
    size_t max_queued = 256;
  };

  // Without an event source Start runs no stream; without a session getter
  // finished sessions get the default text; a null sender is replaced by a
  // disabled client.
  Observer(EventSource events, SessionGetter session,
           std::shared_ptr<Sender> sender, Options options);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Starts the stream task and the sender task under a context derived from
  // `ctx`; a second call while started does nothing. Never fails.
  base::Status Start(const base::Context& ctx);
  // Ends the lifecycle: drops queued notifications, cancels a send in
  // progress and returns once both tasks have ended. Nothing when stopped.
  void Stop();

 private:
  using SendJob = std::function<base::Status(const base::Context&)>;

  void Run(const base::Context& ctx, uint64_t generation);
  // Reads one stream to its end; `delivered` tells whether it brought any
  // event.
  base::Status ConsumeEvents(const base::Context& ctx, uint64_t generation,
                             bool& delivered);
  void HandleEvent(const clients::rererora::model::GlobalEvent& ev,
                   uint64_t generation);
  void HandleAction(const std::string& request_id,
                    const std::string& session_id, std::string_view body,
                    std::string_view pending_kind, uint64_t generation);
  void HandleSessionStatus(const std::string& session_id,
                           std::string_view status, uint64_t generation);
  void HandleSessionCompletion(const std::string& session_id,
                               uint64_t generation);
  std::string BuildLongRunningCompletionBody(const base::Context& ctx,
                                             const std::string& session_id);
  void Send(Request req, uint64_t generation);
  void EnqueueSend(SendJob job, uint64_t generation);
  void RunSender(const base::Context& ctx);
  std::optional<SendJob> NextQueuedSend();
  bool LifecycleActiveLocked(uint64_t generation) const;
  bool LifecycleActive(uint64_t generation);

  const EventSource events_;
  const SessionGetter session_;
  const std::shared_ptr<Sender> sender_;
  const Options options_;

  std::mutex life_mu_;  // serialises Start and Stop; never taken by tasks

  std::mutex mu_;  // before send_mu_
  std::map<std::string, TimePoint> busy_since_;
  bool started_ = false;
  uint64_t generation_ = 0;
  base::CancelFunc cancel_;

  std::mutex send_mu_;
  std::condition_variable send_cond_;
  std::deque<SendJob> send_queue_;
  bool send_closing_ = false;

  std::jthread stream_task_;
  std::jthread sender_task_;
};

// The observer of the agent client's global event stream, reading session
// titles through its session service (`agent` may be null: no stream).
std::shared_ptr<Observer> NewObserver(const clients::rererora::Client* agent,
                                      std::shared_ptr<Sender> sender,
                                      Observer::Options options = {});

}  // namespace halvorn::notify
