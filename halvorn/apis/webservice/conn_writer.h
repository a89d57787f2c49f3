// Writing a request's response on its connection: buffered up to a size so
// that small answers go out with a Content-Length in one write, chunked
// beyond it. Internal to the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "halvorn/apis/webservice/loop_takeover.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/apis/webservice/sync_io.h"

namespace halvorn::apis::webservice {

// Appends "200 OK" (the status and its reason) to `out`.
void AppendStatus(std::string& out, int status);

// A whole plain-text answer with only a status (and `headers`, each line
// ended by CRLF), after which the connection closes: for requests refused
// before any handler sees them.
std::string PlainResponse(int status, std::string_view headers = {});

// What a response needs of the request it answers.
class WriterHooks {
 public:
  // Whether the connection may serve another request after this one.
  virtual bool KeepAliveAllowed() = 0;
  virtual base::Result<HijackedConn> Hijack() = 0;
  // A write failed: the request ends.
  virtual void Broken() = 0;
  // The handler asked that the client's end of input end the request.
  virtual void EndOnEOF() = 0;
  // A place among the responses the event loop goes on with, held until
  // the request ends; false when all are taken.
  virtual bool TakeStreamPlace() = 0;

 protected:
  ~WriterHooks() = default;
};

// Buffers of a connection that its requests' responses reuse, so that a
// small answer costs no allocation.
struct ResponseBuffers {
  std::string head;
  std::string body;

  // Capacity beyond this is given back between requests: an idle
  // connection holds little.
  static constexpr size_t kKeep = 4096;
  void Trim() {
    for (std::string* b : {&head, &body}) {
      b->clear();
      if (b->capacity() > kKeep) b->shrink_to_fit();
    }
  }
};

// The response side of one request on the connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(SyncIo& io, bool head, bool http10, WriterHooks& hooks,
             ResponseBuffers& bufs);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (written_ || status <= 0) return;
    status_ = status;
  }
  void WriteHeaderNow() override { written_ = true; }
  base::Status Write(std::string_view data) override;
  base::Status Flush() override;
  base::Result<HijackedConn> Hijack() override;
  base::Status ReserveTakeOver() override;
  base::Status TakeOver(std::shared_ptr<LoopTakeover> takeover) override;
  bool AfterTakeover(std::function<void()> fn) override {
    if (!takeover_) return false;
    takeover_->OnEnd(std::move(fn));
    return true;
  }
  void EndOnClientEOF() override { hooks_.EndOnEOF(); }
  void AbortResponse() override;
  int Status() const override { return status_; }
  int64_t Size() const override { return written_ ? size_ : -1; }
  bool Written() const override { return written_; }

  bool hijacked() const { return hijacked_; }
  // What the event loop runs once the handler has returned, or null.
  LoopTakeover* takeover() const { return takeover_.get(); }
  // How the body goes out, as the head that went out says.
  Framing framing() const;
  bool broken() const { return broken_; }
  bool committed() const { return committed_; }
  // Whether the response told the client the connection stays open.
  bool keep_alive() const { return keep_alive_; }

  // Sends what is still pending; after this the response is complete.
  void Finish();

  // An exception escaped before anything went out: answer 500 instead.
  void ResetToError();

  // A relay's body, read on the handler's thread, was over the limit (413)
  // or late (408): whatever the handler answered goes out with that status,
  // unless it has gone out already.
  void RefuseBody(int status) {
    if (!committed_) status_ = status;
  }

 private:
  base::Status commit(bool final);
  base::Status sendBody(std::string_view data);
  // A failed write ends the request: its context is cancelled.
  base::Status checked(base::Status st);

  SyncIo& io_;
  bool head_;
  bool http10_;
  WriterHooks& hooks_;
  Headers headers_;
  int status_ = 200;
  bool written_ = false;
  int64_t size_ = 0;
  std::string& head_text_;  // the connection's, reused
  std::string& buf_;        // the connection's, reused
  bool committed_ = false;
  bool chunked_ = false;
  bool keep_alive_ = true;
  bool broken_ = false;
  bool hijacked_ = false;
  bool stream_place_ = false;  // ReserveTakeOver found one
  bool refused_ = false;       // it found none: 503, and nothing more
  std::shared_ptr<LoopTakeover> takeover_;
};

}  // namespace halvorn::apis::webservice
