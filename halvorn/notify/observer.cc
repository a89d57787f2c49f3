/*
 * Turns the agent's event stream into desktop notifications, using two threads. The stream thread
 * reads events, remembers since when each session has been busy, and puts send jobs on a bounded
 * queue; the sender thread runs them one at a time, so a slow bridge doesn't hold up reading.
 * life_mu_ serialises Start and Stop, mu_ guards the run state and busy times, and send_mu_ guards
 * the queue; where they nest, they are taken in that order. Each run has a generation number, and
 * work carrying an older one is refused.
 */
#include "halvorn/notify/observer.h"

#include "base/strings.h"
#include "base/thread.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::notify {
namespace {

namespace model = clients::rererora::model;
namespace service = clients::rererora::service;

constexpr std::string_view kPermissionBody = "会话需要权限确认，点击处理。";
constexpr std::string_view kQuestionBody = "会话需要回答问题，点击处理。";
constexpr std::string_view kDefaultCompletionBody =
    "会话已完成，现在可以查看。";

// Marks errors that get no warning, such as a send cut off by Stop or a title lookup that ran out
// of time.
bool CanceledOrTimedOut(const base::Error& e) {
  return e.Is(base::kCanceled) || e.Is(base::kDeadlineExceeded);
}

infra::dlog::Logger Log() {
  return infra::dlog::APP(base::Context::Background());
}

}  // namespace

// A null sender becomes the disabled client, so the send jobs can use sender_ without a check.
// Nothing runs until Start.
Observer::Observer(EventSource events, SessionGetter session,
                   std::shared_ptr<Sender> sender, Options options)
    : events_(std::move(events)),
      session_(std::move(session)),
      sender_(sender ? std::move(sender) : DisabledClient()),
      options_(std::move(options)) {}

// Both threads use this object, so they have to be joined before its members go away.
Observer::~Observer() { Stop(); }

// Starting a running observer succeeds and changes nothing. The run also ends with ctx, but
// started_ stays set then, so Stop is needed before another Start.
base::Status Observer::Start(const base::Context& ctx) {
  std::lock_guard life(life_mu_);
  base::Context lifecycle;
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    if (started_) return {};
    std::tie(lifecycle, cancel_) = base::Context::WithCancel(ctx);
    generation = ++generation_;
    // Set before the threads exist: handlers drop events while started_ is false, so the first
    // events could otherwise be lost.
    started_ = true;
    {
      std::lock_guard send_lock(send_mu_);
      // An earlier Stop leaves this true, which would refuse new jobs and make the new sender
      // thread quit at once.
      send_closing_ = false;
    }
  }
  auto stream = base::StartThread(
      [this, lifecycle, generation] { Run(lifecycle, generation); });
  // If the stream thread could not be started, its error is carried over, so the one check below
  // covers both failures.
  auto sender =
      stream ? base::StartThread([this, lifecycle] { RunSender(lifecycle); })
             : base::Result<std::jthread>(std::move(stream));
  if (!sender) {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::move(cancel_);
      started_ = false;
      ++generation_;
    }
    // Run doesn't look at a jthread's stop request, so without this cancel the join on return
    // could wait forever.
    cancel();  // the stream task, if it started, ends and is joined here
    return base::Fail(
        base::Wrap(std::move(sender).error(), "start notify observer"));
  }
  stream_task_ = std::move(*stream);
  sender_task_ = std::move(*sender);
  return {};
}

// Drops the notifications still waiting and returns once both threads have ended. It must not be
// called from either of them, for instance from within the Sender, since a thread can't join
// itself.
void Observer::Stop() {
  std::lock_guard life(life_mu_);
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    cancel = std::move(cancel_);
    started_ = false;
    // A handler that is still running fails its lifecycle check from here on. If its run was
    // number 5, this makes it 6 and the next Start 7, so 5 stays refused even when started_ is
    // true again.
    ++generation_;
    busy_since_.clear();
  }
  cancel();
  {
    std::lock_guard send_lock(send_mu_);
    // Changed under send_mu_ so that the sender thread can't miss it between testing its condition
    // and going to sleep. The queue is emptied in the same step because a closing sender would
    // otherwise first take the jobs left in it.
    send_closing_ = true;
    send_queue_.clear();
  }
  send_cond_.notify_all();
  // Joined with mu_ and send_mu_ released, since both threads may need them to finish.
  if (stream_task_.joinable()) stream_task_.join();
  if (sender_task_.joinable()) sender_task_.join();
}

bool Observer::LifecycleActiveLocked(uint64_t generation) const {
  return started_ && generation == generation_;
}

bool Observer::LifecycleActive(uint64_t generation) {
  std::lock_guard lock(mu_);
  return LifecycleActiveLocked(generation);
}

// Reconnects until the context ends. Two failures in a row log a warning and then a debug line; if
// the next stream delivers an event before it breaks, that break is a warning again. Without an
// event source it returns at once.
void Observer::Run(const base::Context& ctx, uint64_t generation) {
  if (!events_) return;
  // While no agent runs, every retry fails the same way: one warning, then
  // debug lines until a stream delivers events again.
  bool warned = false;
  while (true) {
    bool delivered = false;
    auto st = ConsumeEvents(ctx, generation, delivered);
    if (st || ctx.Done()) return;
    if (delivered) warned = false;
    if (warned) {
      Log().Debugf("notify observer stream stopped: {}", st.error().message());
    } else {
      Log().Warnf("notify observer stream stopped: {}", st.error().message());
      warned = true;
    }
    if (ctx.WaitFor(options_.reconnect_delay)) return;
  }
}

// Reads one stream to its end and reports why it ended; a stream that just closes is an error too,
// so Run reconnects. delivered is an output of its own because it matters even though the call
// fails.
base::Status Observer::ConsumeEvents(const base::Context& ctx,
                                     uint64_t generation, bool& delivered) {
  TRY(service::GlobalEventStream stream, events_(ctx));
  if (!stream.valid()) {
    return base::Fail("notify observer event stream is nil");
  }
  // The reader puts its error (at most one) on Errors before the events
  // queue closes, so draining the events first loses nothing; the stream's
  // destructor closes it on every way out.
  while (auto ev = stream.Events().Recv(ctx)) {
    delivered = true;
    HandleEvent(*ev, generation);
  }
  // Checked before the stream's own error, so that a shutdown is reported as such and not as a
  // broken stream.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  if (auto err = stream.Errors().TryRecv()) return std::unexpected(*err);
  return base::Fail("notify observer event stream closed");
}

void Observer::HandleEvent(const model::GlobalEvent& ev, uint64_t generation) {
  const model::Event& e = ev.payload;
  if (const auto* p = e.get<model::EventPermissionAsked>()) {
    HandleAction(p->properties.id, p->properties.session_id, kPermissionBody,
                 kPendingPermission, generation);
  } else if (const auto* q = e.get<model::EventQuestionAsked>()) {
    HandleAction(q->properties.id, q->properties.session_id, kQuestionBody,
                 kPendingQuestion, generation);
  } else if (const auto* s = e.get<model::EventSessionStatus>()) {
    HandleSessionStatus(s->properties.session_id, s->properties.status.type,
                        generation);
  } else if (const auto* idle = e.get<model::EventSessionIdle>()) {
    // Trimmed because busy_since_ is keyed by trimmed ids. An idle event and an idle status for
    // the same session both lead to the completion handler; the first removes the busy entry, so
    // the second does nothing.
    std::string session_id =
        base::TrimmedUnicodeSpace(idle->properties.session_id);
    if (!session_id.empty()) HandleSessionCompletion(session_id, generation);
  }
}

void Observer::HandleAction(const std::string& request_id,
                            const std::string& session_id,
                            std::string_view body,
                            std::string_view pending_kind,
                            uint64_t generation) {
  std::string rid = base::TrimmedUnicodeSpace(request_id);
  std::string sid = base::TrimmedUnicodeSpace(session_id);
  // Without both ids the click would have no request to open, so the event is dropped silently.
  // The request id also serves as the task id.
  if (rid.empty() || sid.empty()) return;
  Request req;
  req.Type = kTypeAsyncTaskActionRequired;
  req.Body = FitBody(body);
  req.TaskID = rid;
  req.Navigation.Target = kTargetSessionPending;
  req.Navigation.SessionID = sid;
  req.Navigation.RequestID = rid;
  req.Navigation.PendingKind = pending_kind;
  Send(std::move(req), generation);
}

void Observer::HandleSessionStatus(const std::string& session_id,
                                   std::string_view status,
                                   uint64_t generation) {
  std::string sid = base::TrimmedUnicodeSpace(session_id);
  if (sid.empty()) return;
  if (status == "busy") {
    // The clock is read before locking, so a caller-supplied one doesn't run under mu_.
    const TimePoint now =
        options_.now ? options_.now() : std::chrono::system_clock::now();
    std::lock_guard lock(mu_);
    if (!LifecycleActiveLocked(generation)) return;
    busy_since_.try_emplace(sid, now);  // the first busy time is kept
  } else if (status == "idle") {
    HandleSessionCompletion(sid, generation);
  }
}

// Notifies only for a session seen busy in this run, and only if it was busy for longer than
// kLongRunning; exactly that long is not enough.
void Observer::HandleSessionCompletion(const std::string& session_id,
                                       uint64_t generation) {
  const TimePoint now =
      options_.now ? options_.now() : std::chrono::system_clock::now();
  TimePoint since;
  {
    std::lock_guard lock(mu_);
    if (!LifecycleActiveLocked(generation)) return;
    auto it = busy_since_.find(session_id);
    if (it == busy_since_.end()) return;
    since = it->second;
    // Removed before the duration is tested, so a short run is forgotten too and the next busy
    // status starts a fresh measurement.
    busy_since_.erase(it);
  }
  if (now - since <= kLongRunning) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now.time_since_epoch())
                      .count();
  // The end time keeps separate runs of a session apart: ses_1 ending at 1700000000000 ms gives
  // "ses_1:1700000000000".
  std::string task_id = fmt::format("{}:{}", session_id, ms);
  // The title is looked up inside the job, on the sender thread, so a slow lookup doesn't delay
  // event reading. The ids are captured by value because the job outlives this call.
  EnqueueSend(
      [this, session_id, task_id](const base::Context& ctx) {
        Request req;
        req.Type = kTypeAsyncTaskCompleted;
        req.Body = BuildLongRunningCompletionBody(ctx, session_id);
        req.TaskID = task_id;
        req.Navigation.Target = kTargetSession;
        req.Navigation.SessionID = session_id;
        return sender_->Send(ctx, req);
      },
      generation);
}

// Falls back to the fixed text when there is no getter, the lookup fails or the title is blank, so
// a missing title doesn't cost the notification.
std::string Observer::BuildLongRunningCompletionBody(
    const base::Context& ctx, const std::string& session_id) {
  if (!session_) return FitBody(kDefaultCompletionBody);
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kTitleTimeout);
  auto session = session_(limited, session_id);
  cancel();
  if (!session) {
    if (!CanceledOrTimedOut(session.error())) {
      Log().Warnf("notify observer failed to load session {}: {}", session_id,
                  session.error().message());
    }
    return FitBody(kDefaultCompletionBody);
  }
  std::string title = base::TrimmedUnicodeSpace(session->title);
  if (title.empty()) return FitBody(kDefaultCompletionBody);
  // The ending has 11 code points, so a title of up to 245 fits within 256. With a longer one the
  // whole text is cut from its end.
  return FitBody(fmt::format("{}已完成，现在可以查看。", title));
}

void Observer::Send(Request req, uint64_t generation) {
  // Only an early way out; the check that counts is the one EnqueueSend makes under its locks.
  if (!LifecycleActive(generation)) return;
  EnqueueSend([this, req = std::move(req)](
                  const base::Context& ctx) { return sender_->Send(ctx, req); },
              generation);
}

// Holds both locks from the lifecycle check to the push, so Stop can't come in between and leave a
// job of the ended run behind. A full queue drops the new job and keeps the older ones: with
// max_queued 2 and two waiting, a third is lost. The job being sent has left the queue and doesn't
// count.
void Observer::EnqueueSend(SendJob job, uint64_t generation) {
  bool dropped = false;
  {
    std::lock_guard lock(mu_);
    std::lock_guard send_lock(send_mu_);
    if (!LifecycleActiveLocked(generation) || send_closing_) return;
    if (send_queue_.size() >= options_.max_queued) {
      dropped = true;
    } else {
      send_queue_.push_back(std::move(job));
    }
  }
  if (dropped) {
    Log().Warnf("notify observer dropped a notification: {} already waiting",
                options_.max_queued);
    return;
  }
  send_cond_.notify_one();
}

// Blocks until there is a job or Stop closes the queue; an empty result tells the sender thread to
// end. The context is not watched here, so its end alone doesn't wake a waiting sender.
std::optional<Observer::SendJob> Observer::NextQueuedSend() {
  std::unique_lock lock(send_mu_);
  send_cond_.wait(lock, [&] { return !send_queue_.empty() || send_closing_; });
  if (send_queue_.empty()) return std::nullopt;  // closing
  SendJob job = std::move(send_queue_.front());
  send_queue_.pop_front();
  return job;
}

// Sends in queue order. A failed job is logged at most and not tried again.
void Observer::RunSender(const base::Context& ctx) {
  while (auto job = NextQueuedSend()) {
    auto st = (*job)(ctx);
    if (!st && !CanceledOrTimedOut(st.error())) {
      Log().Warnf("notify observer failed to send notification: {}",
                  st.error().message());
    }
    // Keeps the thread from taking further queued jobs once the run's context has ended.
    if (ctx.Done()) return;
  }
}

// The functions built here keep pointers to the agent's services, so the agent must outlive the
// observer. With a null agent both stay empty: the stream thread ends at once and no events are
// handled.
std::shared_ptr<Observer> NewObserver(const clients::rererora::Client* agent,
                                      std::shared_ptr<Sender> sender,
                                      Observer::Options options) {
  Observer::EventSource events;
  Observer::SessionGetter session;
  if (agent) {
    const service::GlobalService* global = &agent->Global;
    events = [global](const base::Context& ctx)
        -> base::Result<service::GlobalEventStream> {
      return global->Event(ctx);
    };
    const service::SessionService* sessions = &agent->Session;
    session = [sessions](const base::Context& ctx, const std::string& id) {
      return sessions->Get(ctx, id);
    };
  }
  return std::make_shared<Observer>(std::move(events), std::move(session),
                                    std::move(sender), std::move(options));
}

}  // namespace halvorn::notify
