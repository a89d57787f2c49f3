// A request's body as its connection reads it and its handler sees it: its
// framing (BodyParser) and where its bytes are kept (BodyStore). The
// server reads it on the event loop, where a slow client costs no thread,
// as its route's plan says: all of it before the handler starts; no more
// than a route's limit when its handler refuses longer ones; a first part
// of a relay's body, whose handler takes the rest in parts on its own
// thread as it passes them on. Internal to the server (holds Beast types).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "halvorn/apis/webservice/body_budget.h"
#include "halvorn/apis/webservice/body_store.h"
#include "halvorn/apis/webservice/deadline.h"
#include "halvorn/apis/webservice/request_reader.h"
#include "halvorn/apis/webservice/sync_io.h"

namespace halvorn::apis::webservice {

// A read of a connection takes up to this much at once, so that each
// connection's turn on the loop stays short among many.
inline constexpr size_t kConnReadSize = 4096;

class ConnBody : public RequestBody {
 public:
  ConnBody(SyncIo& io, boost::beast::flat_buffer& buf, HeadParser& head_parser,
           const ServerOptions& opts, const RequestHead& head,
           BodyBudget& budget, const std::string& spill_dir)
      : io_(io),
        buf_(buf),
        opts_(opts),
        budget_(budget),
        spill_dir_(spill_dir),
        store_(budget, spill_dir),
        parser_(
            head_parser, opts, head,
            [this](std::string_view bytes) { return store_.Append(bytes); }),
        expect_continue_(head.expect_continue) {}

  BodyParser& parser() { return parser_; }
  const BodyParser& parser() const { return parser_; }

  // How the route takes the body: false when it is refused unread (413).
  // `beside`: its handler holds more in proportion (BodyPlan::held_beside).
  bool Plan(BodyPlan plan, bool beside) {
    held_beside_ = beside && plan.mode == BodyPlan::Mode::kParts;
    return parser_.Plan(plan);
  }
  // Whether the loop reads on before the handler runs.
  bool WantsMore() const {
    return parser_.Open() && (parser_.mode() != BodyPlan::Mode::kStreamed ||
                              store_.size() < kStreamAhead);
  }
  // Feeds what the connection's buffer holds to the body (BodyParser::Put).
  boost::system::error_code Put() { return parser_.Put(buf_); }

  // The loop begins to read: the time limit counts from here.
  void Start() {
    if (started_ == 0) started_ = NowTicks();
  }
  // The body must arrive in time: `body_timeout` from its first read,
  // extended by a second for every `body_min_rate` bytes, so a body
  // trickled in holds nothing for long while a large upload at any useful
  // pace gets through.
  int64_t Deadline() const;

  // Whether "100 Continue" is still owed before reading on.
  bool OwesContinue() const { return expect_continue_ && !continue_sent_; }
  void ContinueSent() { continue_sent_ = true; }

  // Whether the body holds memory (its client may stall with it).
  bool InMemory() const { return store_.memory() > 0 && !store_.spilled(); }
  // Its client stalled: the bytes move to the body's file and its memory
  // goes back; false when no file could take them.
  bool Spill() { return store_.Spill(); }
  // The memory the handler's body needs before it runs: all of a spilled
  // body that its route takes whole, or as much as the body for a handler
  // that holds that beside it (BodyPlan::held_beside); else 0.
  uint64_t WholeNeeds() const;
  bool HeldBeside() const { return held_beside_; }
  // That memory, granted in the budget.
  void Granted(uint64_t bytes) { store_.Adopt(bytes); }

  // Whether the connection can serve another request (BodyParser).
  bool Reusable() const { return parser_.Reusable(!OwesContinue()); }
  // The request has ended: the body's memory and file go back, and what
  // is left unread is dropped as it arrives.
  void DropUnread() {
    parser_.DropUnread();
    store_.Clear();
  }

  // RequestBody:
  bool Held() const override {
    return parser_.Complete() && parser_.error() == nullptr &&
           !store_.spilled();
  }
  bool TakenWhole() const override {
    return parser_.mode() == BodyPlan::Mode::kWhole;
  }
  base::Result<std::string_view> ReadAll() override;
  base::Result<size_t> Read(char* out, size_t size) override;
  std::optional<uint64_t> Size() const override;
  std::unique_ptr<BodyStore> NewStore() override {
    return std::make_unique<BodyStore>(budget_, spill_dir_);
  }

 private:
  enum class ReadMode { kUnread, kAll, kParts };

  // One blocking read for a relay's handler, under the body's time limit.
  void readMore();

  SyncIo& io_;
  boost::beast::flat_buffer& buf_;
  const ServerOptions& opts_;
  BodyBudget& budget_;
  const std::string& spill_dir_;
  BodyStore store_;  // before the parser, which passes the body to it
  BodyParser parser_;
  bool expect_continue_;
  bool held_beside_ = false;
  bool continue_sent_ = false;
  int64_t started_ = 0;
  ReadMode mode_ = ReadMode::kUnread;
  uint64_t offset_ = 0;  // of the body handed out in parts
};

}  // namespace halvorn::apis::webservice
