// Pieces of the access-log middleware, exposed for tests and for handlers
// that log bodies themselves.
#pragma once

#include <string>
#include <string_view>

#include "halvorn/apis/webservice/request_context.h"

namespace halvorn::apis::webservice {

// Response bytes the access log keeps of a response.
inline constexpr size_t kMaxLoggedResponseBytes = 16384;
// Request bodies with a larger declared length are not read for the log.
inline constexpr size_t kMaxLoggedRequestBytes = 1024;

// Wraps the response writer and counts the bytes written, up to 16384.
class bodyLogWriter : public ResponseWriter {
 public:
  explicit bodyLogWriter(ResponseWriter* inner) : inner_(inner) {}

  Headers& Header() override { return inner_->Header(); }
  void WriteHeader(int status) override { inner_->WriteHeader(status); }
  void WriteHeaderNow() override { inner_->WriteHeaderNow(); }
  base::Status Write(std::string_view data) override;
  base::Status Flush() override { return inner_->Flush(); }
  base::Result<HijackedConn> Hijack() override { return inner_->Hijack(); }
  base::Status TakeOver(std::shared_ptr<LoopTakeover> takeover) override {
    return inner_->TakeOver(std::move(takeover));
  }
  bool AfterTakeover(std::function<void()> fn) override {
    return inner_->AfterTakeover(std::move(fn));
  }
  void AbortResponse() override { inner_->AbortResponse(); }
  void EndOnClientEOF() override { inner_->EndOnClientEOF(); }
  int Status() const override { return inner_->Status(); }
  int64_t Size() const override { return inner_->Size(); }
  bool Written() const override { return inner_->Written(); }

  // Bytes written, at most kMaxLoggedResponseBytes.
  size_t logged_size() const { return logged_; }
  bool truncated() const { return truncated_; }

 private:
  ResponseWriter* inner_;
  size_t logged_ = 0;
  bool truncated_ = false;
};

// Event-stream requests get no log id and no access-log lines.
bool shouldSkipSSELog(const RequestContext& c);
// Whether a body of this Content-Type is text worth logging.
bool shouldLogBody(std::string_view content_type);
// The request body as the access log shows it; keeps the body readable for
// the handler.
std::string readRequestBodyForLog(RequestContext& c);

// Replaces the values of credential fields (api keys, tokens, secrets,
// passwords, ...) in a JSON or form-encoded body with "***".
std::string MaskCredentials(std::string_view body,
                            std::string_view content_type);
// Whether a field or header name names a credential.
bool IsCredentialName(std::string_view name);

// "map[Accept:[*/*] Content-Type:[application/json]]": names sorted, with
// Authorization and other credential-bearing headers left out.
std::string FormatHeadersForLog(const Headers& headers);
void AppendHeadersForLog(const Headers& headers, std::string& out);

}  // namespace halvorn::apis::webservice
