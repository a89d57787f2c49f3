// The request body as a handler sees it. The server reads it on the event
// loop, where a slow client costs no thread, as its route says (BodyReader):
// all of it before the handler starts; no more than a route's limit when its
// handler refuses longer ones; a first part of a relay's body, whose handler
// takes the rest in parts on its own thread as it passes them on. Internal
// to the server (holds Beast types).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "halvorn/apis/webservice/deadline.h"
#include "halvorn/apis/webservice/request_reader.h"
#include "halvorn/apis/webservice/sync_io.h"

namespace halvorn::apis::webservice {

// A read of a request body takes up to this much at once, so that each
// connection's turn on the loop stays short among many.
inline constexpr size_t kBodyReadSize = 4096;

class ConnBody : public RequestBody {
 public:
  ConnBody(SyncIo& io, boost::beast::flat_buffer& buf, HeadParser& head_parser,
           const ServerOptions& opts, const RequestHead& head)
      : io_(io),
        buf_(buf),
        opts_(opts),
        reader_(head_parser, opts, head),
        expect_continue_(head.expect_continue) {}

  BodyReader& reader() { return reader_; }

  // The loop begins to read: the time limit counts from here.
  void Start() {
    if (started_ == 0) started_ = NowTicks();
  }

  // The body must arrive in time: `body_timeout` from its first read,
  // extended by a second for every `body_min_rate` bytes, so a body
  // trickled in holds nothing for long while a large upload at any useful
  // pace gets through. One that holds memory others wait for (`hurried`)
  // has a short grace instead of the body time limit.
  int64_t Deadline(bool hurried = false) const;

  // Whether "100 Continue" is still owed before reading on.
  bool OwesContinue() const { return expect_continue_ && !continue_sent_; }
  void ContinueSent() { continue_sent_ = true; }

  // Takes memory for a spilled body read whole, waiting on this thread;
  // false when the server shuts down first.
  void SetHold(std::function<bool(uint64_t)> hold) { hold_ = std::move(hold); }

  // Whether the connection can serve another request (BodyReader).
  bool Reusable() const { return reader_.Reusable(!OwesContinue()); }

  // The handler has ended: the body's memory goes, and what is left unread
  // is dropped as it arrives.
  void DropUnread() {
    taken_ += reader_.HeldBytes();
    reader_.DropUnread();
  }

  // RequestBody:
  bool Held() const override {
    return reader_.Complete() && reader_.error() == nullptr;
  }
  bool TakenWhole() const override {
    return reader_.mode() == BodyRead::Mode::kWhole;
  }
  base::Result<std::string> ReadAll() override;
  base::Result<size_t> Read(char* out, size_t size) override;

 private:
  enum class ReadMode { kUnread, kAll, kParts };

  // Bytes of the spilled body from `at`; 0 at its end.
  base::Result<size_t> readSpilled(char* out, size_t size, uint64_t at);
  // One blocking read for a relay's handler, under the body's time limit.
  void readMore();
  void dropTaken();
  void releaseRead(std::string& body);

  SyncIo& io_;
  boost::beast::flat_buffer& buf_;
  const ServerOptions& opts_;
  BodyReader reader_;
  bool expect_continue_;
  int64_t started_ = 0;
  ReadMode mode_ = ReadMode::kUnread;
  size_t offset_ = 0;    // of the body handed to a part reader
  size_t released_ = 0;  // of the body given back (releaseRead)
  uint64_t taken_ = 0;   // body bytes handed out and dropped
  bool continue_sent_ = false;
  std::function<bool(uint64_t)> hold_;
};

}  // namespace halvorn::apis::webservice
