// The one libcurl layer under every outbound HTTP client: reusable handle
// slots with their connection caches, one transfer driven on the caller's
// thread (woken at once when its context ends, never polled), and the texts
// that transport failures are reported with.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/curl/peer_gate.h"
#include "base/curl/policy.h"
#include "base/error.h"

namespace base::curl {

// Initialises libcurl once for the process.
void GlobalInit();

// One transfer slot: a multi handle (which owns the connection cache, so a
// reused slot reuses its connections) and the easy handle run in it.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;
  Clock::time_point idle_since;

  Slot();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool ok() const { return multi && easy; }
};

// Idle slots kept for reuse, grouped by a key that names where their
// connections lead (scheme, host, proxy).
class SlotPool {
 public:
  struct Options {
    // 0 keeps nothing: every transfer opens its own connection.
    size_t max_idle_per_key = 16;
    // Idle slots older than this are dropped; absent: kept until used.
    std::optional<Clock::duration> idle_timeout{};
    // Connections each slot's cache may hold; 0: libcurl's default.
    long max_connects = 0;
  };

  explicit SlotPool(Options options);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  std::unique_ptr<Slot> Acquire(const std::string& key = {});
  // Resets the easy handle's options and keeps the slot when there is room.
  void Release(std::unique_ptr<Slot> slot);
  // Drops every idle slot with its connections.
  void Clear();
  size_t Idle() const;

 private:
  const Options options_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<Slot>>> idle_;
};

class Waker;

// One exchange on a slot of a pool, run on the caller's thread. The caller
// sets its own callbacks and request options on easy(); the transfer applies
// the policy, sets the URL, owns the header list and error buffer, and gives
// the slot back (or drops it) when it ends.
//
// Every transfer counts among the calls that wait on the peer it dials (the
// proxy when the policy names one, else the URL's scheme, host and port; see
// PeerGate): from Start until the answer begins (its first status line of
// 200 or more) or the transfer ends. Past the gate's bounds Start fails at
// once with kPeerBusy, its text naming the bound and the peer. Each hop of a
// followed redirect counts anew against the peer it dials, from its
// connection until its own answer begins; a hop past the bounds ends the
// transfer before its request goes out, and Perform fails with kPeerBusy.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<SlotPool> pool,
                    const std::string& key = {});
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // False when libcurl could not make the handles.
  bool ok() const { return slot_ && slot_->ok(); }
  CURL* easy() const { return slot_->easy; }
  // The multi handle the transfer runs in, for a driver of its own (Pump).
  CURLM* multi() const { return slot_->multi; }

  // Applies `policy` and the error buffer; call before Start.
  Status Configure(const Policy& policy);
  // The request's address; call before Start.
  Status SetURL(const std::string& url);
  // Adds one request header line ("Name: value", "Name;" or "Name:").
  Status AddHeader(const std::string& line);
  // Installs the header lines added so far.
  Status UseHeaders();
  // The transfer wakes as soon as `ctx` ends.
  void BindContext(const Context& ctx);

  // Takes a place among the calls waiting on the peer, or fails with
  // kPeerBusy; then hands the easy handle to its multi handle.
  Status Start();
  // Lets libcurl do whatever work is ready without waiting, and notes the
  // beginning of the answer and the end of the transfer; fails with
  // kPeerBusy when a redirect's hop was refused its place.
  Status Perform();
  // Perform for a driver that watches the sockets itself: the work that
  // `fd` (or, for CURL_SOCKET_TIMEOUT, libcurl's timer) calls for, with
  // `ev_bitmask` saying what the socket is ready for (CURL_CSELECT_*).
  Status Act(curl_socket_t fd, int ev_bitmask);
  // Waits until the connection has something to do, libcurl's next timer,
  // a wake-up from the bound context, or `limit`, whichever is first.
  Status Wait(std::chrono::milliseconds limit);
  // Performs and waits until the transfer ends or `ctx` does (its error
  // then). `after_perform`, when given, runs after each round of work, once
  // libcurl has handed over what it read; false from it ends the transfer
  // at once (with success: the caller knows why).
  Status RunToEnd(const Context& ctx,
                  const std::function<bool()>& after_perform = nullptr);

  bool finished() const { return finished_; }
  CURLcode result() const { return result_; }
  const char* error_buffer() const { return errbuf_; }
  // The operating system's error of a failed connect, else 0.
  long os_errno() const;
  long response_code() const;

  // Ends the transfer. The slot goes back to the pool when `reusable` (its
  // connection is then kept), else it is dropped with its connections.
  void Finish(bool reusable);

 private:
  std::shared_ptr<SlotPool> pool_;
  std::unique_ptr<Slot> slot_;
  std::string url_;
  std::string proxy_;
  // libcurl's hook before each request goes out, redirects' included.
  static int BeforeRequest(void* self, char* primary_ip, char* local_ip,
                           int primary_port, int local_port);
  long head_bytes() const;
  // After a round of work: the transfer's end, and the beginning of its
  // answer.
  Status noteProgress();

  std::shared_ptr<PeerGate> gate_;           // kept while its ticket is
  std::optional<PeerGate::Ticket> waiting_;  // until the answer begins
  long hop_ = 0;                  // redirects followed before this request
  long hop_head_start_ = 0;       // head bytes received before it
  std::optional<Error> refused_;  // a hop past the gate's bounds
  std::shared_ptr<Waker> waker_;
  CallbackHandle on_done_;
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  bool added_ = false;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

// --- Texts ---

// A header line without its line ending.
std::string_view StripEol(std::string_view s);

// "Get", "Post", ...: how a method is named in transport error texts.
std::string MethodWord(std::string_view method);

// Why a transfer failed: a cut-off body is "unexpected EOF", no answer at
// all "EOF", otherwise libcurl's detailed text or its code's text.
std::string FailureReason(CURLcode code, const char* error_buffer);

// The start of a reply body for an error text or a log line: the whole body
// when it has at most `max` bytes, else its first bytes (never a split UTF-8
// sequence) and "...".
std::string Snippet(std::string_view body, size_t max = 200);

// The standard reason phrase of an HTTP status ("Not Found"), "" when the
// code has none here.
std::string_view ReasonPhrase(int code);

// "HTTP/1.1 200 OK" taken apart.
struct StatusLine {
  std::string_view proto;  // "HTTP/1.1"
  int code = 0;
  std::string_view status;  // "200 OK": code and reason as received
};
// Nullopt unless the line starts with "HTTP/".
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// "Name: value" with both sides trimmed; nullopt without a colon.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};
std::optional<HeaderField> ParseHeaderLine(std::string_view line);

}  // namespace base::curl
