// One HTTP request as handlers see it: the parsed request, the middleware
// chain, per-request values, the cancellation context and the response.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "halvorn/apis/webservice/body_store.h"
#include "halvorn/apis/webservice/headers.h"

namespace halvorn::apis::webservice {

using QueryValues = base::QueryValues;

class RequestContext;
using HandlerFunc = std::function<void(RequestContext&)>;
using HandlersChain = std::vector<HandlerFunc>;
using Params = std::vector<std::pair<std::string, std::string>>;
class LoopTakeover;

// A connection taken over by a handler (a WebSocket upgrade): the socket and
// the bytes the server had already read past the request. Closes the socket
// on destruction unless released.
class HijackedConn {
 public:
  HijackedConn() = default;
  HijackedConn(int fd, std::string buffered)
      : fd_(fd), buffered_(std::move(buffered)) {}
  HijackedConn(HijackedConn&& o) noexcept { *this = std::move(o); }
  HijackedConn& operator=(HijackedConn&& o) noexcept;
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;
  ~HijackedConn();

  int fd() const { return fd_; }
  const std::string& buffered() const { return buffered_; }
  // Hands the socket to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string buffered_;
};

// What a handler would hold of a body found no room, in memory or in spill
// files (RequestContext::NewBodyStore): answered 503 with Retry-After
// (ErrorStatus), as a body that finds none is.
inline constexpr base::ErrorKind kNoRoomForBody{
    "http: no room for the request body"};

// A response the event loop would go on with found all their places taken.
inline constexpr base::ErrorKind kTooManyStreams{
    "http: too many long-lived responses open"};

// The response side. Writes are buffered until Flush (or until the buffer
// grows large); after a flush every write goes to the client at once, so
// event streams reach the client as they are written.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response headers; changes after the first flush have no effect.
  virtual Headers& Header() = 0;
  // Chooses the status; ignored once the header counts as written.
  virtual void WriteHeader(int status) = 0;
  // Fixes status and headers as written (they leave with the first flush or
  // at the end of the request).
  virtual void WriteHeaderNow() = 0;
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Status Flush() = 0;
  virtual base::Result<HijackedConn> Hijack() = 0;
  // Before a response that the event loop goes on with sends anything: its
  // place among such responses, which are bounded (ServerOptions::
  // max_streams). Without one the request is answered 503 with Retry-After
  // (or, when its head has gone out, cut off), fails with kTooManyStreams,
  // and nothing more is written. TakeOver takes the place when it has none.
  virtual base::Status ReserveTakeOver() { return {}; }
  // Hands the rest of the response to the event loop, which runs
  // `takeover` once the handler has returned (see OpenStream): the
  // handler's thread is then free. Writes fail from here on.
  virtual base::Status TakeOver(std::shared_ptr<LoopTakeover> /*takeover*/) {
    return base::Fail("streaming unsupported");
  }
  // After TakeOver: runs `fn` once the response has ended, and returns
  // true; else false.
  virtual bool AfterTakeover(std::function<void()> /*fn*/) { return false; }
  // Ends the response as failed: what has gone out stays cut off (the
  // connection closes without the body's end), so the client sees a broken
  // reply instead of a complete short one. Writes after it fail.
  virtual void AbortResponse() {}
  // The client's end of input (it closed its sending side) ends the request
  // as its leaving does: its context is cancelled. For responses that only
  // ever write (event streams), whose clients never half-close and which
  // send nothing that would show a gone client sooner.
  virtual void EndOnClientEOF() {}
  virtual int Status() const = 0;
  // Body bytes written so far, -1 while nothing counts as written.
  virtual int64_t Size() const = 0;
  virtual bool Written() const = 0;
};

// A request body that the server reads only when a handler asks for it.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // All of the body, held by the body itself until the request ends.
  virtual base::Result<std::string_view> ReadAll() = 0;
  // The next bytes of the body, at most `size`, waiting for at least one;
  // 0 at its end. The body is then read in parts only: ReadAll fails.
  virtual base::Result<size_t> Read(char* buf, size_t size) = 0;
  // Whether all of the body has arrived: reading it waits for nothing.
  virtual bool Held() const { return false; }
  // Whether the route takes the body whole, so that reading it all is what
  // its handler does anyway.
  virtual bool TakenWhole() const { return false; }
  // Its length once all of it has arrived, else nullopt.
  virtual std::optional<uint64_t> Size() const { return std::nullopt; }
  // A store kept in the same bounds as the body's (RequestContext::
  // NewBodyStore).
  virtual std::unique_ptr<BodyStore> NewStore() = 0;
};

// What the server parsed from the request line and header.
struct RequestInfo {
  std::string method;
  std::string path;         // percent-decoded
  std::string raw_path;     // as sent
  std::string raw_query;    // without '?'
  std::string request_uri;  // the request target as sent
  std::string host;
  std::string remote_addr;  // "ip:port"
  Headers headers;          // without Host
  std::optional<uint64_t> content_length;
  bool has_body = false;  // a declared length above 0, or a chunked body
};

class RequestContext {
 public:
  RequestContext(RequestInfo info, ResponseWriter* writer, RequestBody* body,
                 base::Context ctx);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // --- request ---
  const std::string& Method() const { return info_.method; }
  const std::string& Path() const { return info_.path; }
  // The pattern of the matched route ("/session/:sessionID"), else "".
  const std::string& FullPath() const { return full_path_; }
  const std::string& RawPath() const { return info_.raw_path; }
  const std::string& RawQuery() const { return info_.raw_query; }
  const std::string& RequestURI() const { return info_.request_uri; }
  const std::string& Host() const { return info_.host; }
  const std::string& RemoteAddr() const { return info_.remote_addr; }
  // Leftmost X-Forwarded-For address, else X-Real-IP, else the peer's IP.
  std::string ClientIP() const;
  const Headers& RequestHeader() const { return info_.headers; }
  std::string GetHeader(std::string_view name) const {
    return info_.headers.Get(name);
  }

  std::string Param(std::string_view name) const;
  const Params& PathParams() const { return params_; }

  // First value of a query name, "" when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  const QueryValues& QueryParams() const;
  // Replaces the query: re-encoded with sorted names into the raw query and
  // the request URI.
  void SetQueryParams(QueryValues values);

  std::optional<uint64_t> ContentLength() const { return info_.content_length; }
  bool HasBody() const { return info_.has_body; }
  // The whole body, read on first use and kept; empty when there is none.
  base::Result<std::string_view> ReadBody();
  // Replaces what later ReadBody calls see.
  void SetBody(std::string body);
  // The body in parts, for bodies too large to hold: the next bytes, at most
  // `size`, 0 at the end. A body already read whole is served from memory.
  base::Result<size_t> ReadBodyPart(char* buf, size_t size);
  // The first bytes of the body, at most `max`, read in parts: a longer
  // body is not read past them.
  base::Result<std::string> ReadBodyUpTo(size_t max);
  // Whether the whole body has arrived (or there is none), so that reading
  // it waits for nothing.
  bool BodyHeld() const {
    return body_ || !info_.has_body || body_source_ == nullptr ||
           body_source_->Held();
  }
  // Whether the body is held or the route takes it whole anyway.
  bool BodyTakenWhole() const {
    return BodyHeld() || body_source_->TakenWhole();
  }
  // The body's length once all of it has arrived (BodyHeld): as declared,
  // or as received when it came chunked; 0 without a body.
  std::optional<uint64_t> BodySize() const;
  // A store for what the handler makes of its body before passing it on (a
  // rewrite of it), kept as bodies are: in memory while the server's body
  // budget has room, else in a spill file, within the same bounds. So what
  // handlers hold of bodies stays within the budget however many hold it at
  // once. A store that finds no room fails its Append; a handler answers
  // that with 503 and Retry-After (kNoRoomForBody).
  std::unique_ptr<BodyStore> NewBodyStore();

  // --- chain ---
  // Runs the rest of the chain; returns when it has finished.
  void Next();
  // Runs the chain's next handlers up to (not including) its `end`th; a
  // later Next goes on from there.
  void NextUpTo(size_t end);
  // Stops the chain after the current handler.
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);
  void AbortWithStatusJSON(int status, const nlohmann::json& body);

  // --- per-request values ---
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;

  // Errors attached for the access log.
  void AddError(base::Error err) { errors_.push_back(std::move(err)); }
  const std::vector<base::Error>& Errors() const { return errors_; }
  // "Error #01: text; Error #02: text"
  std::string ErrorsString() const;

  // Cancelled when the client goes away, when the request ends and when the
  // server shuts down; carries the log id.
  const base::Context& Ctx() const { return ctx_; }
  void SetCtx(base::Context ctx) { ctx_ = std::move(ctx); }

  // --- response ---
  ResponseWriter& Writer() { return *writer_; }
  // Middleware may wrap the writer for the rest of the chain.
  void SetWriter(ResponseWriter* writer) { writer_ = writer; }
  void Status(int status) { writer_->WriteHeader(status); }
  void Header(std::string_view name, std::string_view value);
  void JSON(int status, const nlohmann::json& body);
  void JSON(int status, const nlohmann::ordered_json& body);
  void String(int status, std::string_view text);
  void Data(int status, std::string_view content_type, std::string_view data);
  base::Status Write(std::string_view data) { return writer_->Write(data); }
  base::Status Flush() { return writer_->Flush(); }
  bool Written() const { return writer_->Written(); }

  // --- engine ---
  // The chain from its `start`th handler on.
  void SetRoute(const HandlersChain* handlers, Params params,
                std::string full_path, size_t start = 0);

 private:
  RequestInfo info_;
  ResponseWriter* writer_;
  RequestBody* body_source_;
  base::Context ctx_;
  Params params_;
  std::string full_path_;
  const HandlersChain* handlers_ = nullptr;
  int index_ = -1;
  mutable std::optional<QueryValues> query_;
  std::optional<std::string_view> body_;  // the whole body once read
  std::string set_body_;                  // SetBody's, which body_ views
  size_t body_offset_ = 0;                // of body_, for ReadBodyPart
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<base::Error> errors_;
};

// A query value read as a decimal integer, as form binding reads one: absent
// is nullopt, an empty value is 0, anything else that is not an int64 fails
// with the parser's text ("strconv.ParseInt: parsing ...").
base::Result<std::optional<int64_t>> QueryInt(const RequestContext& c,
                                              std::string_view key);

}  // namespace halvorn::apis::webservice
