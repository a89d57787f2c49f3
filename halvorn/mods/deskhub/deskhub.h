// The hub: pushes messages from Halvorn to every connected desktop interface
// over its WebSocket. One hub per process; traffic is one-way.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/shared_bytes.h"
#include "base/snapshot_list.h"

namespace halvorn::mods::deskhub {

// One connected interface as the hub sees it (the hub endpoint adapts its
// WebSocket to this). Every function may be called from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs `fn` once the connection has ended (peer close, failure or Close),
  // at once when it has.
  virtual void OnEnd(std::function<void()> fn) = 0;
  // Queues one message, which other clients share; false when the client
  // cannot take it now (it has fallen behind) or is closed.
  virtual bool TrySend(base::SharedBytes message) = 0;
  // Closes the queue; what was queued is still written, then the
  // connection closes.
  virtual void Close() = 0;
  // The peer's address, for the log.
  virtual std::string Peer() const { return {}; }
};

// {"type": ..., "properties": ...}; properties null when absent, its keys
// in ascending order.
struct Message {
  std::string Type;
  std::optional<base::Json> Properties;
};
std::string Encode(const Message& m);
base::Result<Message> ParseMessage(std::string_view body);

class Hub {
 public:
  static constexpr size_t kQueue = 256;

  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Adds the connection until it ends (it runs elsewhere: no thread waits
  // for it).
  void Register(std::shared_ptr<Conn> conn);

  // Queues an encoded message for every client, held once for all of them;
  // waits only while 256 messages are already waiting for the hub's task.
  void BroadcastRaw(std::string encoded);

  size_t ClientCount() const;

 private:
  void Run(std::stop_token st);
  // Hands `msg` to every client, dropping (and logging) those that cannot
  // take it. No lock is held meanwhile: a client that leaves never waits
  // for it.
  void Deliver(const base::SharedBytes& msg);
  // True when it was still registered.
  bool Remove(const std::shared_ptr<Conn>& conn);

  base::SnapshotList<std::shared_ptr<Conn>> clients_;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<base::SharedBytes> queue_;
  std::stop_source stop_;
  // Delivers the queue; without it (no thread to spare at its start) each
  // broadcaster delivers its own message.
  std::jthread task_;
};

Hub& GlobalHub();

void Broadcast(const base::Context& ctx, const std::string& type,
               std::optional<base::Json> properties);

void BroadcastGlobalError(const base::Context& ctx, const base::Error& err);
// Sends one text at most once per 60-second period of the reset clock.
void BroadcastGlobalErrorDedup(const base::Context& ctx,
                               const base::Error& err);
void BroadcastCliFailed(const base::Context& ctx, const std::string& message,
                        std::optional<int64_t> code);
void BroadcastCliSuccess(const base::Context& ctx);
void BroadcastCliURL(const base::Context& ctx, const std::string& url);
void BroadcastUserQuotaExhausted(const base::Context& ctx);
void BroadcastSkillSecuritySuccess(const base::Context& ctx,
                                   const std::string& name,
                                   const std::string& confidence,
                                   const std::string& describe);
void BroadcastSkillSecurityFailed(const base::Context& ctx,
                                  const std::string& name,
                                  const std::string& error_text);

// For tests: forget the last global error now.
void ResetGlobalErrorDedupForTest();

}  // namespace halvorn::mods::deskhub
