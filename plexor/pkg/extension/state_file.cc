/*
 * Turns sessions into JSON text and back, and keeps that text on disk through a background thread.
 * Save leaves the newest list in waiting_ under mu_ and signals wake_; run takes it out, releases
 * the lock and passes it to write, which encodes it and replaces the file. Decoding is a separate
 * path for loading, and it is all or nothing: one member of the wrong type rejects the whole text.
 */
#include "plexor/pkg/extension/state_file.h"

#include <iterator>
#include <utility>

#include "base/files.h"
#include "base/json/json.h"
#include "base/thread.h"
#include "base/timefmt.h"
#include "plexor/pkg/extension/log.h"

namespace plexor::extension {

std::string EncodeSessionStates(std::span<const SessionState> sessions) {
  std::vector<std::pair<std::string, OJson>> entries;
  entries.reserve(sessions.size());
  for (const SessionState& s : sessions) {
    OJson st;
    st["connId"] = s.conn_id;
    st["sessionId"] = s.session_id;
    st["targetId"] = s.target_id;
    st["tabUrl"] = s.tab_url;
    st["chromeTabId"] = s.chrome_tab_id;
    st["createdAt"] = base::FormatRFC3339(base::ZonedTime::Local(s.created_at));
    entries.emplace_back(s.conn_id, std::move(st));
  }
  // Made from the whole range at once: adding the keys one by one would look
  // each up among all before it.
  OJson root(OJson::object_t(std::make_move_iterator(entries.begin()),
                             std::make_move_iterator(entries.end())));
  // The default error handler throws on bytes that are not UTF-8, so a tab URL holding \xff would
  // stop the save; here it becomes U+FFFD.
  return root.dump(2, ' ', false, OJson::error_handler_t::replace);
}

std::optional<std::vector<StoredSession>> DecodeSessionStates(
    std::string_view text) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const OJson& j = *parsed;
  std::vector<StoredSession> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    StoredSession st;
    st.conn_id = it.key();
    const OJson& v = it.value();
    // A null entry still counts as a session, with only its connection id set.
    if (v.is_null()) {
      out.push_back(std::move(st));
      continue;
    }
    if (!v.is_object()) return std::nullopt;
    for (auto m = v.begin(); m != v.end(); ++m) {
      const OJson& x = m.value();
      if (x.is_null()) continue;
      const std::string& k = m.key();
      std::string* target = nullptr;
      if (k == "sessionId")
        target = &st.session_id;
      else if (k == "targetId")
        target = &st.target_id;
      else if (k == "tabUrl")
        target = &st.tab_url;
      else if (k == "createdAt")
        target = &st.created_at;
      else if (k == "connId") {
        // Checked for type only: the entry's key has already given the id.
        if (!x.is_string()) return std::nullopt;
        continue;
      } else if (k == "chromeTabId") {
        if (!x.is_number_integer()) return std::nullopt;
        st.chrome_tab_id = x.get<int64_t>();
        continue;
      } else {
        // Unknown members are skipped, whatever their type.
        continue;
      }
      if (!x.is_string()) return std::nullopt;
      *target = x.get<std::string>();
    }
    out.push_back(std::move(st));
  }
  return out;
}

SessionStateWriter::SessionStateWriter(std::filesystem::path file,
                                       std::function<void()> on_written)
    : file_(std::move(file)), on_written_(std::move(on_written)) {}

void SessionStateWriter::Save(std::vector<SessionState> sessions) {
  std::unique_lock l(mu_);
  // The flag is set before the attempt, so a failed start is not tried again by later saves.
  if (!tried_thread_ && !finishing_) {
    tried_thread_ = true;
    auto t = base::StartThread([this] { run(); });
    if (t) {
      thread_ = std::move(*t);
    } else {
      Log("Writing session state on the relay's thread: {}",
          t.error().message());
    }
  }
  if (thread_.joinable() && !finishing_) {
    waiting_ = std::move(sessions);
    wake_.notify_one();
    return;
  }
  // mu_ is still held here, so on_written_ must not call Save or Finish directly: either would
  // lock it again.
  write(sessions);
}

void SessionStateWriter::Finish() {
  {
    std::lock_guard l(mu_);
    finishing_ = true;
    wake_.notify_one();
  }
  // Joined after mu_ is released, since run needs it to wake and return. A second Finish, as from
  // the destructor, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void SessionStateWriter::run() {
  std::unique_lock l(mu_);
  for (;;) {
    wake_.wait(l, [this] { return waiting_ || finishing_; });
    if (!waiting_) return;  // finishing, with nothing left to write
    std::vector<SessionState> sessions = std::move(*waiting_);
    // Moving from the value leaves the optional engaged; without the reset the loop would go round
    // again with an empty list and remove the file.
    waiting_.reset();
    l.unlock();
    if (before_write_) before_write_();
    write(sessions);
    l.lock();
  }
}

void SessionStateWriter::write(const std::vector<SessionState>& sessions) {
  if (sessions.empty()) {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  } else if (auto st = base::WriteFileAtomic(
                 file_, EncodeSessionStates(sessions), 0644);
             !st) {
    debugLog("Failed to write session state: {}", st.error().message());
    // A full disk, say: once for a run of failures, which each later save
    // retries, and once when one works again.
    if (failed_writes_++ == 0) {
      Log("Warning: Failed to write session state: {}", st.error().message());
    }
  } else if (failed_writes_ > 0) {
    Log("Session state written again, after {} failed write(s)",
        std::exchange(failed_writes_, 0));
  }
  // Failed attempts count and are reported too; CDPRelayServer holds back further saves until that
  // report arrives.
  ++writes_;
  if (on_written_) on_written_();
}

}  // namespace plexor::extension
