// Halvorn's telemetry: events (type, subtype, message, free-form data) become
// JSON payloads enriched with device and application facts and go to the
// cloud log service as log records, on two roads:
//
//  - single: every event is pushed on its own, in the background, to the
//    store the caller names (error or analytics store);
//  - batched (error events only): de-duplicated, queued in memory and pushed
//    as one request every 60 s, or sooner once 100 are waiting.
//
// Every request to the log service is serialised by one push lock. The
// process-wide pusher is started by Startup and stopped by Stop, which makes
// the last flush of the queue (at most 3 s).
//
//   eventpush::PushErrEvent(ctx, "app.sandbox", "sse_error", msg, extra);
//   eventpush::PushEventBatchDedup(ctx, "app.skill", "install", msg, {});
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "cloudsdk/services/loqwen/loqwen.h"
#include "halvorn/mods/statistics/types/device_info.h"

namespace halvorn::mods::eventpush {

// Fixed target of every record.
inline constexpr char kProject[] = "KestovApp";
inline constexpr char kLogStream[] = "kestov-app-autoreport";
inline constexpr char kLogType[] = "JSON";
inline constexpr char kStoreErr[] = "kestov-app-error-report";
inline constexpr char kStoreAna[] = "kestov-app-ana-report";
inline constexpr char kQASandboxSuffix[] = "-qasandbox";
inline constexpr char kFlushJobName[] = "ErrPush.flush-batch-error-to-loqwen";

// Deployment settings of the log service, read from the environment. The
// keys never reach a log line, standard output or an error text.
inline constexpr char kEnvEndpoint[] = "KESTOV_LOQWEN_ENDPOINT";
inline constexpr char kEnvAccessKeyID[] = "KESTOV_LOQWEN_ACCESS_KEY_ID";
inline constexpr char kEnvSecretKey[] = "KESTOV_LOQWEN_SECRET_KEY";

struct Settings {
  std::string endpoint;  // host[:port]; "https://" is assumed without scheme
  std::string access_key_id;
  std::string secret_key;

  // All three present.
  bool Complete() const;
  // The names of the missing ones, for the start-up line.
  std::vector<std::string> Missing() const;
};
Settings SettingsFromEnv();

// Facts every payload carries.
struct Facts {
  std::string device_id;
  std::string os;
  statistics::types::DeviceInfo device_info;
  std::string user_id;
  std::string app_ver;
  std::string distribution_source;
};
using FactsSource = std::function<Facts()>;
// Worked out afresh from the machine and the configuration.
Facts LiveFacts();

// The payload of one event for `logstore`: the common keys, then the error
// keys (err_*) on `err_store`, the analytics keys on `ana_store`, nothing
// more on any other store. A null `data`/`extra_data` is written as null.
base::OrderedJson BuildPayload(const Facts& facts, int64_t ts_seconds,
                               std::string_view logstore,
                               std::string_view err_store,
                               std::string_view ana_store, std::string_view tp,
                               std::string_view sub_type, std::string_view msg,
                               const base::Json& data,
                               const base::Json& extra_data);

struct Options {
  FactsSource facts = LiveFacts;
  // Clock of the de-duplication table.
  std::function<base::Clock::time_point()> now = [] {
    return base::Clock::now();
  };
  std::chrono::nanoseconds dedup_window = std::chrono::seconds(15);
  // Live keys kept at most; beyond that new keys are dropped until old ones
  // expire, so a flood of distinct events cannot grow the table.
  size_t dedup_max_keys = 10000;
  std::chrono::milliseconds flush_interval = std::chrono::seconds(60);
  size_t batch_hard_size = 300;
  size_t batch_flush_at = 100;
  // Single-road events waiting for the push lock; more are dropped.
  size_t single_queue_size = 1000;
  std::chrono::milliseconds final_flush_timeout = std::chrono::seconds(3);
};

// One telemetry pusher. The process has one (Default); tests make their own.
class Pusher {
 public:
  explicit Pusher(Options opts = {});
  ~Pusher();
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // Chooses the store names, makes the log-service client from `settings`
  // and starts the flush task, which lives until `ctx` ends or Stop. Fails
  // only when its tasks cannot start (then it is stopped): without settings
  // the push is off (logged once); a client that cannot be made is reported
  // on standard output.
  base::Status Start(const base::Context& ctx, const Settings& settings,
                     bool qa_sandbox);
  // The same with a ready client (null: no client).
  base::Status StartWithClient(
      const base::Context& ctx,
      std::shared_ptr<cloudsdk::services::loqwen::Client> cli, bool qa_sandbox);
  // Makes the last flush (bounded by the final-flush timeout), ends the
  // background tasks and drops single-road events not yet sent. Idempotent.
  void Stop();

  std::string StoreErr() const;
  std::string StoreAna() const;
  bool HasClient() const;

  base::Status PushEvent(const base::Context& ctx, std::string_view tp,
                         std::string_view subType, std::string_view msg,
                         const base::Json& data, const base::Json& extraData,
                         std::string_view logstore);
  base::Status PushErrEvent(const base::Context& ctx, std::string_view tp,
                            std::string_view subType, std::string_view msg,
                            const base::Json& extraData);
  base::Status PushAnaEvent(const base::Context& ctx, std::string_view tp,
                            std::string_view subType, std::string_view msg,
                            const base::Json& data,
                            const base::Json& extraData);
  base::Status PushEventDedup(const base::Context& ctx, std::string_view tp,
                              std::string_view subType, std::string_view msg,
                              const base::Json& extraData,
                              std::string_view logstore);
  base::Status PushErrEventDedup(const base::Context& ctx, std::string_view tp,
                                 std::string_view subType, std::string_view msg,
                                 const base::Json& extraData);
  base::Status PushEventBatchDedup(const base::Context& ctx,
                                   std::string_view tp,
                                   std::string_view subType,
                                   std::string_view msg,
                                   const base::Json& extraData);

  // Pushes the whole batch queue as one request; a failed batch goes back to
  // the front of the queue.
  base::Status FlushBatchQueue(const base::Context& ctx);

  size_t BatchQueueLen() const;
  size_t DedupTableSize() const;
  // Single-road events accepted but not yet pushed.
  size_t PendingSingle() const;

 private:
  struct SingleEvent {
    base::Context log_ctx;
    std::string logstore;
    std::string tp, sub_type, msg;
    base::Json data, extra_data;
    int64_t ts = 0;
  };

  // True when the event may go on (first of its key within the window).
  bool dedupAccept(std::string_view tp, std::string_view subType);
  base::Status pushEventToBatch(const base::Context& ctx, std::string_view tp,
                                std::string_view subType, std::string_view msg,
                                const base::Json& extraData);
  void restoreBatchQueue(const base::Context& ctx,
                         std::vector<std::string> batch);
  base::Status pushBatchRecords(
      const base::Context& ctx,
      std::vector<cloudsdk::services::loqwen::LogRecord> records);
  base::Status pushLogRecord(const base::Context& log_ctx,
                             const base::Context& bound, std::string msg,
                             const std::string& logstore);
  // After Stop: sends what is still queued, once the last batch flush is
  // done, until the stop deadline.
  void drainSingle();
  // One request to the log service under the push lock, bounded by `bound`.
  base::Status send(const base::Context& bound,
                    const cloudsdk::services::loqwen::PushLogRecordRequest& r);
  std::string encodePayload(const base::OrderedJson& payload) const;
  void flushLoop(base::Context ctx);
  void singleLoop();

  const Options opts_;

  // Written by Start only, before events flow.
  mutable std::mutex state_mu_;
  std::shared_ptr<cloudsdk::services::loqwen::Client> client_;
  std::string store_err_ = kStoreErr;
  std::string store_ana_ = kStoreAna;
  bool started_ = false;

  // Bounds single pushes: cancelled by Stop at once, so an exchange in
  // progress ends instead of holding the push lock.
  base::Context single_ctx_;
  base::CancelFunc single_cancel_;
  // Bounds periodic flushes: cancelled when a flush still runs at the stop
  // deadline.
  base::Context flush_ctx_;
  base::CancelFunc flush_cancel_;

  std::timed_mutex push_mu_;

  mutable std::mutex dedup_mu_;
  std::map<std::string, base::Clock::time_point, std::less<>> dedup_;
  base::Clock::time_point last_prune_{};

  mutable std::mutex batch_mu_;
  std::vector<std::string> batch_;

  // Flush signal: at most one pending request.
  std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool flush_requested_ = false;
  // Set once by Stop (under signal_mu_); read by both roads.
  std::atomic<bool> stopping_{false};
  // When the last flush must be done; set by Stop.
  std::optional<base::Clock::time_point> stop_deadline_;
  bool flush_finished_ = false;
  std::condition_variable finished_cv_;

  mutable std::mutex single_mu_;
  std::condition_variable single_cv_;
  std::deque<SingleEvent> single_;
  bool single_busy_ = false;

  std::jthread flush_thread_;
  std::jthread single_thread_;
};

// The process-wide pusher.
Pusher& Default();

// Store names of the process-wide pusher (final after Startup).
std::string LOQWENLogStoreErr();
std::string LOQWENLogStoreAna();

// Entry points on the process-wide pusher.
base::Status Startup(const base::Context& ctx);
void Stop();
base::Status PushEvent(const base::Context& ctx, std::string_view tp,
                       std::string_view subType, std::string_view msg,
                       const base::Json& data, const base::Json& extraData,
                       std::string_view logstore);
base::Status PushErrEvent(const base::Context& ctx, std::string_view tp,
                          std::string_view subType, std::string_view msg,
                          const base::Json& extraData = {});
base::Status PushAnaEvent(const base::Context& ctx, std::string_view tp,
                          std::string_view subType, std::string_view msg,
                          const base::Json& data,
                          const base::Json& extraData = {});
base::Status PushEventDedup(const base::Context& ctx, std::string_view tp,
                            std::string_view subType, std::string_view msg,
                            const base::Json& extraData,
                            std::string_view logstore);
base::Status PushErrEventDedup(const base::Context& ctx, std::string_view tp,
                               std::string_view subType, std::string_view msg,
                               const base::Json& extraData = {});
base::Status PushEventBatchDedup(const base::Context& ctx, std::string_view tp,
                                 std::string_view subType, std::string_view msg,
                                 const base::Json& extraData = {});

}  // namespace halvorn::mods::eventpush
