// The browser extension's numbered request/response channel: requests wait
// for the reply with their id, messages without an id are events.
//
// Every client shares the one extension, which may read slowly. Requests
// wait for their turn in lanes, one per client and one for the relay's own,
// and the lanes share the writer by bytes (deficit round robin): each turn a
// lane may send requests up to a small quantum of bytes, saving it up over
// turns for a larger one. A lane that has just become active takes its first
// quantum ahead of the round, so a client whose requests are small waits
// behind about one of another client's large requests (the one being
// written), however often it sends and however many others flood. A
// request's time limit starts once the extension has read it; one whose lane
// is dropped (its client left) before it is written is never written.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/sequence_checker.h"
#include "plexor/pkg/extension/cdp_message.h"
#include "plexor/pkg/extension/relay_types.h"
#include "plexor/pkg/extension/ws_connection.h"

namespace plexor::extension {

// A request dropped unwritten because its client left: no one waits for its
// answer.
inline constexpr base::ErrorKind kClientGone{"client gone"};

class ExtensionConnection
    : public std::enable_shared_from_this<ExtensionConnection> {
 public:
  // An event: its method and its params, valid during the call.
  using OnMessage =
      std::function<void(const std::string&, const JsonObjectView&)>;
  using OnClose = std::function<void(ExtensionConnection*, const std::string&)>;

  ExtensionConnection(std::shared_ptr<WsConnection> ws,
                      std::chrono::milliseconds request_timeout);
  void SetOnMessage(OnMessage f) { on_message_ = std::move(f); }
  void SetOnClose(OnClose f) { on_close_ = std::move(f); }
  // Starts the reader; call after both callbacks are set.
  void Start();

  // The lane of the relay's own requests; a client's is any other number
  // (its connection's id).
  static constexpr uint64_t kRelayLane = 0;

  // Sends a request in `lane` (the relay's own unless given) and waits for
  // its reply: the result's JSON text, empty when the reply has none (or null).
  // Read it with JsonObjectView, the reader of everything the extension sends.
  net::awaitable<base::Result<std::string>> Send(std::string method,
                                                 OJson params,
                                                 uint64_t lane = kRelayLane);
  // The same in `lane`, with params as JSON text, passed on as they are.
  // The request's frame is built around them in their own string (room to
  // spare there saves a copy), and goes once written; `written`, when given,
  // runs once the extension has read the frame, or it was dropped. `method`
  // must outlive the call.
  net::awaitable<base::Result<std::string>> SendRaw(
      uint64_t lane, std::string_view method, std::string params,
      WsConnection::Done written = nullptr);
  // Drops the requests of `lane` that wait for their turn: they fail with
  // kClientGone, unwritten.
  void DropLane(uint64_t lane);
  // Sends a close frame and ends the channel at once: waiting requests fail
  // and the close handler runs, as when the connection breaks.
  void Close(uint16_t code, std::string reason);
  bool closed() const { return closed_; }

 private:
  struct PendingCall {
    explicit PendingCall(net::any_io_executor ex) : timer(ex) {}
    // Cancelled once the extension has read the request, and once it has
    // its outcome.
    net::steady_timer timer;
    bool written = false;
    std::optional<base::Result<std::string>> outcome;  // the result's text
  };
  // A request waiting for its lane's turn; it joins callbacks_ once it has
  // it.
  struct Waiting {
    int64_t id;
    std::string frame;
    std::shared_ptr<PendingCall> call;
    WsConnection::Done written;
  };
  // A lane's requests and the bytes it may still send in its turns.
  struct Lane {
    std::deque<Waiting> waiting;
    size_t deficit = 0;
    bool first_quantum = false;  // had it ahead of the round
  };
  net::awaitable<void> readLoop();
  void handleMessage(std::string_view text);
  void cleanup();
  // The writer's feed: the request whose turn it is.
  bool nextRequest(std::string& frame, WsConnection::Done& done);
  // Hands the lane's first request to the writer.
  bool take(std::unordered_map<uint64_t, Lane>::iterator it, std::string& frame,
            WsConnection::Done& done, bool from_new);
  // The lane's first request that still has someone waiting for it (those
  // answered meanwhile go unwritten); nullptr when none is left.
  Waiting* head(Lane& lane);
  // Every lane's turn passed without a request sent: grants at once the
  // rounds of quanta that would pass before the first one can send.
  void skipRounds();
  // Ends requests that never got their turn.
  static void fail(std::deque<Waiting>& waiting, const base::Error& err);

  std::shared_ptr<WsConnection> ws_;
  std::chrono::milliseconds request_timeout_;
  std::map<int64_t, std::shared_ptr<PendingCall>> callbacks_;
  std::unordered_map<uint64_t, Lane> lanes_;
  // The lanes with requests; the front one has the turn, and has had its
  // quantum for it once `turn_open_`.
  // Lanes just become active take their first quantum ahead of the round.
  std::deque<uint64_t> new_turns_;
  std::deque<uint64_t> turns_;
  bool turn_open_ = false;
  int64_t last_id_ = 0;
  bool closed_ = false;
  OnMessage on_message_;
  OnClose on_close_;
  base::SequenceChecker sequence_;
};

}  // namespace plexor::extension
