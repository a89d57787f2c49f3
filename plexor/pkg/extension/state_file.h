// The session state file ("kestov-plexor-<port>-sessions.json"): the
// sessions that hold a tab, so that a restarted relay finds them again. It
// is written off the relay's loop, by a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "plexor/pkg/extension/relay_types.h"

namespace plexor::extension {

// One session with a tab, as the file records it.
struct SessionState {
  std::string conn_id;
  std::string session_id;
  std::string target_id;
  std::string tab_url;
  int64_t chrome_tab_id = 0;
  SysClock::time_point created_at;
};

// The file's text: an object of the sessions by connection id, in the order
// given (ids unique), with two-space indentation. Linear in the sessions.
std::string EncodeSessionStates(std::span<const SessionState> sessions);

// An entry as the file holds it (`createdAt` as written, "" when absent).
struct StoredSession {
  std::string conn_id;
  std::string session_id;
  std::string target_id;
  std::string tab_url;
  std::string created_at;
  int64_t chrome_tab_id = 0;
};
// The file's entries in file order; nullopt when it is not such an object or
// any member has the wrong type.
std::optional<std::vector<StoredSession>> DecodeSessionStates(
    std::string_view text);

// Writes the file on a thread of its own: Save hands the sessions over and
// returns at once. A failed write is logged as a warning once for a run of
// failures (each save tries again), and its end is logged too. Sessions handed
// over while a write runs wait, each replacing the one before, so a burst of
// changes costs one write after the one running, with the latest sessions.
// Writes keep the order of the Saves; each replaces the file atomically
// (written beside it, fsynced, renamed over it), and no sessions remove it.
class SessionStateWriter {
 public:
  // `on_written` runs after each write, on the thread that wrote.
  explicit SessionStateWriter(std::filesystem::path file,
                              std::function<void()> on_written = {});
  ~SessionStateWriter() { Finish(); }
  SessionStateWriter(const SessionStateWriter&) = delete;
  SessionStateWriter& operator=(const SessionStateWriter&) = delete;

  // Both from one thread (the relay's loop). Without a thread of its own
  // (none could be made, or after Finish) Save writes before it returns.
  void Save(std::vector<SessionState> sessions);
  // Writes what waits and ends the thread.
  void Finish();
  // Writes done (the file written or removed).
  uint64_t writes() const { return writes_.load(); }
  // Runs on the writing thread before each write, for tests that hold it.
  void SetBeforeWrite(std::function<void()> f) { before_write_ = std::move(f); }

 private:
  void run();
  void write(const std::vector<SessionState>& sessions);

  const std::filesystem::path file_;
  const std::function<void()> on_written_;
  std::function<void()> before_write_;
  std::atomic<uint64_t> writes_{0};
  // Writes that failed since the last that worked (on the writing thread).
  uint64_t failed_writes_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::vector<SessionState>> waiting_;  // guarded by mu_
  bool finishing_ = false;                            // guarded by mu_
  bool tried_thread_ = false;
  std::jthread thread_;
};

}  // namespace plexor::extension
