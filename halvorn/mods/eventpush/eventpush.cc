/*
 * Turns telemetry events into JSON log records and sends them to the log service from two
 * background threads. A single event goes from PushEvent through the single_ queue to singleLoop,
 * while a batched one is encoded on the caller's thread, waits in batch_ and leaves through
 * flushLoop; both roads meet in send, where push_mu_ lets one request through at a time. Each
 * queue, the de-duplication table and the stop signal have their own mutex, and the methods take
 * these one at a time. Nothing is accepted until StartWithClient has set a client. On Stop the
 * batch road flushes first, then the single road drains, both against one deadline.
 */
#include "halvorn/mods/eventpush/eventpush.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/thread.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/infra/com/com.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/statistics/device_info/device_info.h"
#include "tallix/pkg/h/h.h"

namespace halvorn::mods::eventpush {

namespace loqwen = cloudsdk::services::loqwen;
namespace dlog = infra::dlog;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// An unset variable and one set to nothing both give an empty string, so Missing reports them
// alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Wall-clock time for the record itself, taken when a request is built; the payload's "ts" uses
// NowSeconds, taken when the event is accepted.
int64_t NowMillis() {
  return duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t NowSeconds() {
  return duration_cast<seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Error ErrEmptyType() { return base::Error("tp or subType is empty"); }

// "<nil>" for no data, else the value as one log-safe line.
std::string DataText(const base::Json& data) {
  if (data.is_null()) return "<nil>";
  return tallix::pkg::h::LogTextFriendly2(
      data, tallix::pkg::h::MaxLogFriendlyLen.load());
}

std::string ErrText(const base::Status& st) {
  return st ? "<nil>" : st.error().message();
}

}  // namespace

bool Settings::Complete() const { return Missing().empty(); }

// Returns variable names and no values, so the start-up log line can print the result without
// exposing a key.
std::vector<std::string> Settings::Missing() const {
  std::vector<std::string> out;
  if (endpoint.empty()) out.push_back(kEnvEndpoint);
  if (access_key_id.empty()) out.push_back(kEnvAccessKeyID);
  if (secret_key.empty()) out.push_back(kEnvSecretKey);
  return out;
}

Settings SettingsFromEnv() {
  return {Env(kEnvEndpoint), Env(kEnvAccessKeyID), Env(kEnvSecretKey)};
}

// Runs for every event: on the caller's thread for batched events, on the single thread for the
// others. A slow source therefore delays callers of PushEventBatchDedup, but not those of
// PushEvent.
Facts LiveFacts() {
  Facts f;
  f.device_id = statistics::device_info::DeviceIDV1();
  f.os = std::string(statistics::device_info::OSName());
  f.device_info = statistics::device_info::CollectDeviceInfo();
  f.user_id = cfg::AppCfg().VarnelUserID;
  f.app_ver = cfg::KestovAppVersion();
  f.distribution_source = cfg::KestovAppDistributionSource();
  return f;
}

base::OrderedJson BuildPayload(const Facts& facts, int64_t ts_seconds,
                               std::string_view logstore,
                               std::string_view err_store,
                               std::string_view ana_store, std::string_view tp,
                               std::string_view sub_type, std::string_view msg,
                               const base::Json& data,
                               const base::Json& extra_data) {
  base::OrderedJson p = base::OrderedJson::object();
  p["version"] = 1;
  p["ts"] = ts_seconds;
  p["device_id"] = facts.device_id;
  p["device_info_os"] = facts.os;
  p["device_info_manufacture"] = facts.device_info.Manufacturer;
  p["device_info_model"] = facts.device_info.HardwareModel;
  p["device_info"] = statistics::types::ToJson(facts.device_info);
  p["user_domain_id"] = facts.user_id;
  p["kestov_app_ver"] = facts.app_ver;
  p["kestov_app_distribution_source"] = facts.distribution_source;
  // The error store is tested first, so it wins if both store names are equal. This branch does
  // not write `data`: an error event carries only its message and extra data.
  if (logstore == err_store) {
    p["err_type"] = tp;
    p["err_subtype"] = sub_type;
    p["err_msg"] = msg;
    p["err_extra_data"] = base::OrderedJson(extra_data);
  } else if (logstore == ana_store) {
    p["type"] = tp;
    p["subtype"] = sub_type;
    p["msg"] = msg;
    p["data"] = base::OrderedJson(data);
    p["extra_data"] = base::OrderedJson(extra_data);
  }
  return p;
}

// Both contexts hang off Background rather than the context given to Start, so the end of that
// context does not cut a request. They are separate because Stop cancels them at different
// moments: single pushes first, a periodic flush only once the deadline has passed.
Pusher::Pusher(Options opts) : opts_(std::move(opts)) {
  std::tie(single_ctx_, single_cancel_) =
      base::Context::WithCancel(base::Context::Background());
  std::tie(flush_ctx_, flush_cancel_) =
      base::Context::WithCancel(base::Context::Background());
}

// Both threads capture `this`, so they have to be joined before the members go away.
Pusher::~Pusher() { Stop(); }

// Missing settings or a failed client are not errors here: the tasks start with a null client, and
// each later push returns ErrInternal from its HasClient check.
base::Status Pusher::Start(const base::Context& ctx, const Settings& settings,
                           bool qa_sandbox) {
  std::shared_ptr<loqwen::Client> cli;
  if (!settings.Complete()) {
    std::string missing;
    for (const auto& m : settings.Missing()) {
      missing += missing.empty() ? m : ", " + m;
    }
    dlog::APP(ctx).Info(
        "event push disabled: log service not configured (missing " + missing +
        ")");
  } else {
    std::string endpoint = settings.endpoint;
    // Telemetry carries device facts: without a scheme it goes over TLS.
    if (endpoint.find("://") == std::string::npos) {
      endpoint = "https://" + endpoint;
    }
    auto made = loqwen::NewClient(settings.access_key_id, settings.secret_key,
                                  endpoint);
    if (made) {
      cli = std::move(*made);
    } else {
      std::printf("loqwen client init failed: %s\n",
                  made.error().message().c_str());
      std::fflush(stdout);
    }
  }
  return StartWithClient(ctx, std::move(cli), qa_sandbox);
}

base::Status Pusher::StartWithClient(const base::Context& ctx,
                                     std::shared_ptr<loqwen::Client> cli,
                                     bool qa_sandbox) {
  {
    std::lock_guard lock(state_mu_);
    // started_ is never reset, so a second call returns Ok and ignores its client and sandbox
    // flag, also after Stop.
    if (started_) return base::Ok();
    started_ = true;
    // The names change under the same lock that publishes the client, so a caller who sees a
    // client also sees the final names, for example "kestov-app-error-report-qasandbox".
    if (qa_sandbox) {
      store_err_ = std::string(kStoreErr) + kQASandboxSuffix;
      store_ana_ = std::string(kStoreAna) + kQASandboxSuffix;
    }
    client_ = std::move(cli);
  }
  // The single thread is stored in its member before the flush thread is tried, so that Stop can
  // join it if the second start fails. If the first start fails, its error is moved into `flush`,
  // and one branch below handles both cases.
  auto single = base::StartThread([this] { singleLoop(); });
  if (single) single_thread_ = std::move(*single);
  // `ctx` is copied into the task because the thread may outlive the caller's reference. It ends
  // the flush task only; singleLoop runs on until Stop.
  auto flush = single ? base::StartThread([this, ctx] { flushLoop(ctx); })
                      : base::Result<std::jthread>(std::move(single));
  if (!flush) {
    Stop();  // ends the single-road task, if it started
    return base::Fail(base::Wrap(std::move(flush).error(), "start event push"));
  }
  flush_thread_ = std::move(*flush);
  return base::Ok();
}

// Shuts down in a fixed order: raise the flag, let a single push finish or cut it, wait for the
// last batch flush, then join both threads. With the default timeout of 3 s, a single push in
// flight gets up to 1 s, and the batch flush has until 3 s after the call.
void Pusher::Stop() {
  // Taken once at the start, so that the flush and the drain share one time budget instead of each
  // getting a full timeout.
  const auto deadline = base::Clock::now() + opts_.final_flush_timeout;
  {
    std::lock_guard lock(signal_mu_);
    // Only the first call does the work. A second one returns at once and does not wait for the
    // first to finish joining.
    if (stopping_) return;
    stopping_ = true;
    stop_deadline_ = deadline;
  }
  signal_cv_.notify_all();
  {
    // The single loop tests the flag under its own lock: passing through
    // that lock keeps the wake-up from falling between its test and its wait.
    std::lock_guard lock(single_mu_);
  }
  single_cv_.notify_all();
  {
    // A single push in flight may finish for a third of the time; past that
    // it is cut, so that the last batch flush gets the push lock. The cut
    // event goes back to the queue and is sent after the flush (a service
    // that stalled after taking it then sees it twice).
    std::unique_lock lock(single_mu_);
    single_cv_.wait_until(lock,
                          base::Clock::now() + opts_.final_flush_timeout / 3,
                          [&] { return !single_busy_; });
  }
  // Makes a push still in flight fail, after which singleLoop puts its event back at the front of
  // the queue.
  single_cancel_();
  if (flush_thread_.joinable()) {
    // A periodic flush under way may finish until the deadline; past it,
    // its exchange is cut.
    std::unique_lock lock(signal_mu_);
    // The lock is released before the cancel because flushLoop needs signal_mu_ to go on and
    // report its end. The cancel reaches a periodic flush only; the last flush runs on a context
    // of its own.
    if (!finished_cv_.wait_until(lock, deadline,
                                 [&] { return flush_finished_; })) {
      lock.unlock();
      flush_cancel_();
    }
  }
  // The flush thread is joined first because drainSingle on the other thread waits for
  // flush_finished_ before it sends anything.
  if (flush_thread_.joinable()) flush_thread_.join();
  // Its sends are bound to the deadline, so this wait is too.
  if (single_thread_.joinable()) single_thread_.join();
  {
    std::lock_guard lock(single_mu_);
    // Whatever the drain could not send by the deadline is counted in the log and discarded. The
    // warning uses the log context of the oldest event left.
    if (!single_.empty()) {
      dlog::APP(single_.front().log_ctx)
          .Warnf("event push stopping, {} queued events not sent",
                 single_.size());
    }
    single_.clear();
  }
  flush_cancel_();
}

std::string Pusher::StoreErr() const {
  std::lock_guard lock(state_mu_);
  return store_err_;
}

std::string Pusher::StoreAna() const {
  std::lock_guard lock(state_mu_);
  return store_ana_;
}

bool Pusher::HasClient() const {
  std::lock_guard lock(state_mu_);
  return client_ != nullptr;
}

size_t Pusher::BatchQueueLen() const {
  std::lock_guard lock(batch_mu_);
  return batch_.size();
}

size_t Pusher::DedupTableSize() const {
  std::lock_guard lock(dedup_mu_);
  return dedup_.size();
}

size_t Pusher::PendingSingle() const {
  // An event being pushed has left the deque, so the busy flag adds it back. singleLoop pops and
  // sets the flag under one lock, so an event in flight is not missed in between.
  std::lock_guard lock(single_mu_);
  return single_.size() + (single_busy_ ? 1 : 0);
}

std::string Pusher::encodePayload(const base::OrderedJson& payload) const {
  // Invalid UTF-8 is replaced rather than failing; should encoding still
  // fail, the record goes out with an empty message.
  auto text = loqwen::api::Marshal(payload);
  return text ? std::move(*text) : std::string();
}

// Ok means the event was taken over, not that it was delivered: an event dropped because the queue
// is full or the pusher is stopping also returns Ok. Errors are returned only for a missing client
// or an empty type or subtype.
base::Status Pusher::PushEvent(const base::Context& ctx, std::string_view tp,
                               std::string_view subType, std::string_view msg,
                               const base::Json& data,
                               const base::Json& extraData,
                               std::string_view logstore) {
  if (!HasClient()) return base::Fail(infra::com::ErrInternal());
  if (tp.empty() || subType.empty()) return base::Fail(ErrEmptyType());
  dlog::APP(ctx).Infof("PushEvent[{}]: tp: {}, subType: {}, msg: {}, data: {}",
                       logstore, tp, subType, msg, DataText(data));

  // The views are copied into strings because the caller's buffers may be gone when the background
  // thread reads them. The time is fixed here, so waiting in the queue does not shift the event's
  // "ts".
  SingleEvent ev{ctx,
                 std::string(logstore),
                 std::string(tp),
                 std::string(subType),
                 std::string(msg),
                 data,
                 extraData,
                 NowSeconds()};
  {
    std::lock_guard lock(single_mu_);
    // Tested under single_mu_, which Stop passes through after raising the flag. From then on no
    // caller can add events, and the drain works on a queue that only shrinks.
    if (stopping_) return {};
    if (single_.size() >= opts_.single_queue_size) {
      dlog::APP(ctx).Warnf(
          "single event queue is full ({}), drop event: tp={}, subType={}",
          opts_.single_queue_size, tp, subType);
      return {};
    }
    single_.push_back(std::move(ev));
  }
  // singleLoop and Stop both wait on this variable for different conditions, so waking just one
  // waiter could pick the wrong one.
  single_cv_.notify_all();
  return {};
}

// Sends one event at a time and holds no queue lock during the request, so callers can go on
// queueing. Clearing the busy flag at the top of each round tells Stop that the previous push is
// over.
void Pusher::singleLoop() {
  while (true) {
    SingleEvent ev;
    {
      std::unique_lock lock(single_mu_);
      single_busy_ = false;
      single_cv_.notify_all();  // Stop may wait for the push to end
      single_cv_.wait(lock, [&] { return stopping_ || !single_.empty(); });
      // The flag is tested before the pop, so events still queued at Stop are left, in order, for
      // drainSingle.
      if (stopping_) break;
      ev = std::move(single_.front());
      single_.pop_front();
      single_busy_ = true;
    }
    Facts facts = opts_.facts();
    auto payload =
        BuildPayload(facts, ev.ts, ev.logstore, StoreErr(), StoreAna(), ev.tp,
                     ev.sub_type, ev.msg, ev.data, ev.extra_data);
    auto st = pushLogRecord(ev.log_ctx, single_ctx_, encodePayload(payload),
                            ev.logstore);
    // Only a failure after the cancel is retried. Any other failed push has been logged by
    // pushLogRecord, and its event is gone.
    if (!st && single_ctx_.Done()) {
      // Cut by Stop: the event is sent again while draining.
      std::lock_guard lock(single_mu_);
      single_.push_front(std::move(ev));
    }
  }
  drainSingle();
}

void Pusher::drainSingle() {
  base::Clock::time_point deadline;
  {
    std::unique_lock lock(signal_mu_);
    // Stop sets the deadline in the same locked section as stopping_, so it is present once this
    // lock is held, even if singleLoop saw the atomic flag earlier.
    deadline = stop_deadline_.value_or(base::Clock::now());
    // The batch's last flush goes first (Start runs both roads); it ends by
    // the deadline.
    finished_cv_.wait_until(lock, deadline, [&] { return flush_finished_; });
  }
  auto [ctx, cancel] =
      base::Context::WithDeadline(base::Context::Background(), deadline);
  // Ends when the queue is empty or the deadline passes. An event that fails here is not put back,
  // so one bad event cannot hold up those behind it.
  while (!ctx.Done()) {
    SingleEvent ev;
    {
      std::lock_guard lock(single_mu_);
      if (single_.empty()) break;
      ev = std::move(single_.front());
      single_.pop_front();
      single_busy_ = true;
    }
    Facts facts = opts_.facts();
    auto payload =
        BuildPayload(facts, ev.ts, ev.logstore, StoreErr(), StoreAna(), ev.tp,
                     ev.sub_type, ev.msg, ev.data, ev.extra_data);
    (void)pushLogRecord(ev.log_ctx, ctx, encodePayload(payload), ev.logstore);
  }
  cancel();
  std::lock_guard lock(single_mu_);
  single_busy_ = false;
}

// Two contexts with separate jobs: `log_ctx` comes from the event's caller and serves only the log
// lines, while `bound` decides how long the request may take.
base::Status Pusher::pushLogRecord(const base::Context& log_ctx,
                                   const base::Context& bound, std::string msg,
                                   const std::string& logstore) {
  if (!HasClient()) return {};
  loqwen::PushLogRecordRequest req{kProject,
                                   logstore,
                                   kLogStream,
                                   kLogType,
                                   {{std::move(msg), NowMillis(), 0}}};
  auto st = send(bound, req);
  if (!st) {
    dlog::APP(log_ctx).Warn("Push logRecords failed: " + st.error().message());
  } else {
    dlog::APP(log_ctx).Info("Push logRecord done");
  }
  return st;
}

base::Status Pusher::send(const base::Context& bound,
                          const loqwen::PushLogRecordRequest& r) {
  // The shared pointer is copied under the lock, which is then released, so HasClient and the
  // store getters are not blocked for the length of a request.
  std::shared_ptr<loqwen::Client> cli;
  {
    std::lock_guard lock(state_mu_);
    cli = client_;
  }
  if (!cli) return {};
  std::unique_lock lock(push_mu_, std::defer_lock);
  // With a deadline, as in the last flush and the drain, waiting for the push lock counts against
  // it. The periodic flush and ordinary single pushes have none and wait until the holder is done;
  // cancelling `bound` does not interrupt that wait.
  if (auto deadline = bound.Deadline()) {
    if (!lock.try_lock_until(*deadline)) {
      return base::Fail("push lock not free before the deadline",
                        &base::kDeadlineExceeded);
    }
  } else {
    lock.lock();
  }
  // A request bound to a context loses the SDK's own overall limit, so the
  // same limit is put on the context.
  auto [limited, cancel] = base::Context::WithTimeout(
      bound,
      milliseconds(cli->GetNimbraClientConfig().ConnectionTimeoutInMillis));
  auto st = cli->PushLogRecordV2(limited, r);
  cancel();
  return st;
}

bool Pusher::dedupAccept(std::string_view tp, std::string_view subType) {
  // The zero byte keeps the two parts apart: without it, "ab" + "c" and "a" + "bc" would share a
  // key. Message and data are not part of the key, so events differing only in those count as
  // repeats.
  std::string key;
  key.reserve(tp.size() + 1 + subType.size());
  key.append(tp);
  key.push_back('\0');
  key.append(subType);

  std::lock_guard lock(dedup_mu_);
  auto now = opts_.now();
  auto it = dedup_.find(key);
  if (it != dedup_.end()) {
    // The window runs from the last accepted event, and refused ones do not extend it. With 15 s:
    // accepted at 0 s, refused at 10 s, accepted again at 15 s, then refused until 30 s.
    if (now - it->second < opts_.dedup_window) return false;
    it->second = now;
    return true;
  }
  // Expired keys go once a window has passed, or when the table is full.
  if (now - last_prune_ >= opts_.dedup_window ||
      dedup_.size() >= opts_.dedup_max_keys) {
    // The exact opposite of the refusal test above: a key removed here would have been accepted
    // anyway, so pruning never lets a repeat through early.
    std::erase_if(dedup_, [&](const auto& kv) {
      return now - kv.second >= opts_.dedup_window;
    });
    last_prune_ = now;
  }
  // Still full after pruning means every key is live. The new key is refused, while keys already
  // in the table keep passing once per window.
  if (dedup_.size() >= opts_.dedup_max_keys) return false;
  dedup_.emplace(std::move(key), now);
  return true;
}

base::Status Pusher::PushEventDedup(const base::Context& ctx,
                                    std::string_view tp,
                                    std::string_view subType,
                                    std::string_view msg,
                                    const base::Json& extraData,
                                    std::string_view logstore) {
  // The key is recorded before PushEvent makes its own checks, so an event that is then rejected
  // or dropped still suppresses its repeats for the window.
  if (!dedupAccept(tp, subType)) return {};
  return PushEvent(ctx, tp, subType, msg, base::Json(), extraData, logstore);
}

base::Status Pusher::PushErrEvent(const base::Context& ctx, std::string_view tp,
                                  std::string_view subType,
                                  std::string_view msg,
                                  const base::Json& extraData) {
  return PushEvent(ctx, tp, subType, msg, base::Json(), extraData, StoreErr());
}

base::Status Pusher::PushAnaEvent(const base::Context& ctx, std::string_view tp,
                                  std::string_view subType,
                                  std::string_view msg, const base::Json& data,
                                  const base::Json& extraData) {
  return PushEvent(ctx, tp, subType, msg, data, extraData, StoreAna());
}

base::Status Pusher::PushErrEventDedup(const base::Context& ctx,
                                       std::string_view tp,
                                       std::string_view subType,
                                       std::string_view msg,
                                       const base::Json& extraData) {
  return PushEventDedup(ctx, tp, subType, msg, extraData, StoreErr());
}

base::Status Pusher::PushEventBatchDedup(const base::Context& ctx,
                                         std::string_view tp,
                                         std::string_view subType,
                                         std::string_view msg,
                                         const base::Json& extraData) {
  // Shares one table with PushEventDedup: a type and subtype just sent on the single road is
  // suppressed here too, and the other way round.
  if (!dedupAccept(tp, subType)) return {};
  return pushEventToBatch(ctx, tp, subType, msg, extraData);
}

base::Status Pusher::pushEventToBatch(const base::Context& ctx,
                                      std::string_view tp,
                                      std::string_view subType,
                                      std::string_view msg,
                                      const base::Json& extraData) {
  if (!HasClient()) return base::Fail(infra::com::ErrInternal());
  if (tp.empty() || subType.empty()) return base::Fail(ErrEmptyType());
  auto log = dlog::APP(ctx);
  log.Debugf("PushEventToBatch: tp: {}, subType: {}", tp, subType);
  // Passed below as both the target and the error store, so BuildPayload always takes its error
  // branch for batched events.
  std::string store = StoreErr();
  std::string text = encodePayload(
      BuildPayload(opts_.facts(), NowSeconds(), store, store, StoreAna(), tp,
                   subType, msg, base::Json(), extraData));
  size_t len = 0;
  {
    std::lock_guard lock(batch_mu_);
    // Zero marks a dropped event. It cannot be confused with a queued one, since the length after
    // push_back is at least 1.
    if (batch_.size() >= opts_.batch_hard_size) {
      len = 0;
    } else {
      batch_.push_back(std::move(text));
      len = batch_.size();
    }
  }
  if (len == 0) {
    log.Warnf("batch queue is full ({}), drop event: tp={}, subType={}",
              opts_.batch_hard_size, tp, subType);
    return {};
  }
  // With "at least" instead of "equal", each event past the threshold asks again, so a flush that
  // failed at 100 is retried at the next event. Requests made before flushLoop wakes merge into
  // the one flag.
  if (len >= opts_.batch_flush_at) {
    {
      std::lock_guard lock(signal_mu_);
      flush_requested_ = true;
    }
    signal_cv_.notify_all();
  }
  return {};
}

base::Status Pusher::FlushBatchQueue(const base::Context& ctx) {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(batch_mu_);
    if (batch_.empty()) return {};
    // The swap empties the queue in one step, and new events can be queued while the request is
    // under way.
    taken.swap(batch_);
  }
  int64_t now = NowMillis();
  std::vector<loqwen::LogRecord> records;
  records.reserve(taken.size());
  // The texts are copied rather than moved because `taken` must stay intact for restoreBatchQueue
  // if the push fails. All records share one time; each event's own time is in its payload.
  for (const auto& text : taken) records.push_back({text, now, 0});
  auto st = pushBatchRecords(ctx, std::move(records));
  if (!st) restoreBatchQueue(ctx, std::move(taken));
  return st;
}

base::Status Pusher::pushBatchRecords(const base::Context& ctx,
                                      std::vector<loqwen::LogRecord> records) {
  if (!HasClient() || records.empty()) return {};
  size_t count = records.size();
  loqwen::PushLogRecordRequest req{kProject, StoreErr(), kLogStream, kLogType,
                                   std::move(records)};
  auto st = send(ctx, req);
  if (!st) {
    dlog::APP(ctx).Warn("Push batch logRecords failed: " +
                        st.error().message());
    return st;
  }
  dlog::APP(ctx).Infof("Push batch logRecords done, count: {}", count);
  return {};
}

void Pusher::restoreBatchQueue(const base::Context& ctx,
                               std::vector<std::string> batch) {
  if (batch.empty()) return;
  size_t dropped = 0;
  {
    std::lock_guard lock(batch_mu_);
    // The failed batch is older, so events queued meanwhile go behind it. The cut below then takes
    // the newest: 120 returned plus 200 new make 320, and with a limit of 300 the last 20 are
    // dropped.
    for (auto& text : batch_) batch.push_back(std::move(text));
    if (batch.size() > opts_.batch_hard_size) {
      dropped = batch.size() - opts_.batch_hard_size;
      batch.resize(opts_.batch_hard_size);
    }
    batch_ = std::move(batch);
  }
  if (dropped > 0) {
    dlog::APP(ctx).Warnf("batch queue exceeds hard size ({}), drop {} events",
                         opts_.batch_hard_size, dropped);
  }
}

void Pusher::flushLoop(base::Context ctx) {
  // The condition variable cannot notice the end of `ctx` by itself. Taking signal_mu_ before
  // notifying keeps the wake-up from falling between the loop's test and its wait.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(signal_mu_);
    signal_cv_.notify_all();
  });
  auto log = dlog::APP(ctx);
  auto next_tick = base::Clock::now() + opts_.flush_interval;
  while (true) {
    {
      std::unique_lock lock(signal_mu_);
      // True means a request, a stop or the end of `ctx`; false means the interval ran out. Both a
      // request and a tick lead to a flush.
      bool signalled = signal_cv_.wait_until(lock, next_tick, [&] {
        return flush_requested_ || stopping_ || ctx.Done();
      });
      if (stopping_ || ctx.Done()) break;
      if (signalled) {
        flush_requested_ = false;  // a request does not restart the ticker
      } else {
        // Counts from the planned tick rather than from now, so small delays do not add up. If the
        // next tick is already past, counting restarts: with a 60 s interval, a tick due at 120 s
        // but seen at 190 s gives 180 s, which becomes 250 s.
        next_tick += opts_.flush_interval;
        if (next_tick <= base::Clock::now()) {
          next_tick = base::Clock::now() + opts_.flush_interval;
        }
      }
    }
    log.Infof("start CT job [{}]", kFlushJobName);
    // Bound to flush_ctx_ rather than `ctx`, so the end of the application's context lets a
    // running flush finish. A failed batch is back in the queue and goes out with the next flush.
    auto st = FlushBatchQueue(flush_ctx_);
    log.Infof("finish CT job [{}]: {}", kFlushJobName, ErrText(st));
  }
  log.Info("flushing remaining batch queue before exit");
  auto deadline = base::Clock::now() + opts_.final_flush_timeout;
  {
    std::lock_guard lock(signal_mu_);
    // Stop's deadline was set earlier and so leaves less time. If only `ctx` ended, there is none,
    // and the flush gets the full timeout.
    if (stop_deadline_ && *stop_deadline_ < deadline)
      deadline = *stop_deadline_;
  }
  // Built on Background because `ctx` may already be done here, and a context derived from it
  // would end the last flush before it began.
  auto [final_ctx, cancel] =
      base::Context::WithDeadline(base::Context::Background(), deadline);
  (void)FlushBatchQueue(final_ctx);
  cancel();
  {
    // Set whether or not the flush worked, since Stop and drainSingle wait for its end and not its
    // success. Both may be waiting, hence notify_all.
    std::lock_guard lock(signal_mu_);
    flush_finished_ = true;
  }
  finished_cv_.notify_all();
}

Pusher& Default() {
  // Never destroyed: Stop ends its tasks; nothing runs at exit.
  static Pusher* p = new Pusher();
  return *p;
}

// Before Startup these give the plain names, so in a QA sandbox a caller that stores the result
// early would miss the suffix.
std::string LOQWENLogStoreErr() { return Default().StoreErr(); }
std::string LOQWENLogStoreAna() { return Default().StoreAna(); }

base::Status Startup(const base::Context& ctx) {
  return Default().Start(ctx, SettingsFromEnv(), cfg::IsQASandbox());
}

void Stop() { Default().Stop(); }

// Before Startup the process-wide pusher has no client, so this and the other push entry points
// that reach the queues return ErrInternal rather than holding events for later.
base::Status PushEvent(const base::Context& ctx, std::string_view tp,
                       std::string_view subType, std::string_view msg,
                       const base::Json& data, const base::Json& extraData,
                       std::string_view logstore) {
  return Default().PushEvent(ctx, tp, subType, msg, data, extraData, logstore);
}
base::Status PushErrEvent(const base::Context& ctx, std::string_view tp,
                          std::string_view subType, std::string_view msg,
                          const base::Json& extraData) {
  return Default().PushErrEvent(ctx, tp, subType, msg, extraData);
}
base::Status PushAnaEvent(const base::Context& ctx, std::string_view tp,
                          std::string_view subType, std::string_view msg,
                          const base::Json& data, const base::Json& extraData) {
  return Default().PushAnaEvent(ctx, tp, subType, msg, data, extraData);
}
base::Status PushEventDedup(const base::Context& ctx, std::string_view tp,
                            std::string_view subType, std::string_view msg,
                            const base::Json& extraData,
                            std::string_view logstore) {
  return Default().PushEventDedup(ctx, tp, subType, msg, extraData, logstore);
}
base::Status PushErrEventDedup(const base::Context& ctx, std::string_view tp,
                               std::string_view subType, std::string_view msg,
                               const base::Json& extraData) {
  return Default().PushErrEventDedup(ctx, tp, subType, msg, extraData);
}
base::Status PushEventBatchDedup(const base::Context& ctx, std::string_view tp,
                                 std::string_view subType, std::string_view msg,
                                 const base::Json& extraData) {
  return Default().PushEventBatchDedup(ctx, tp, subType, msg, extraData);
}

}  // namespace halvorn::mods::eventpush
