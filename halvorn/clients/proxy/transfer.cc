/*
 * Carries out one request to the proxy on the caller's thread. Start sends it and returns once the
 * final head is in; Read then hands out body pieces until an empty one, and Close decides whether
 * the connection can be reused. Both wait in Pump, which drives curl, while the callbacks fill the
 * header list and the pending body. A failure in Pump is sticky: failed_ makes later pumping fail
 * at once.
 */
#include "halvorn/clients/proxy/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/curl/curl.h"
#include "base/strings.h"
#include "halvorn/clients/rererora/client/http_client.h"

namespace halvorn::clients::proxy::internal {

namespace {

using base::curl::MethodWord;

// Bounds the kept names and values plus the line being added.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// curl expects the number of bytes it passed in; a smaller number makes it abort the transfer,
// which is how OnHeader and OnBody stop one.
size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->OnHeader(data, size * n);
}
size_t BodyCb(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->OnBody(data, size * n);
}

}  // namespace

Transfer::Transfer(std::shared_ptr<SlotPool> pool, TransferOptions options)
    : pool_(std::move(pool)), o_(std::move(options)) {}

// Also runs after an explicit Close, so Finish can be called twice on the same transfer.
Transfer::~Transfer() { Close(); }

base::Error Transfer::Failure(std::string reason,
                              const base::ErrorKind* kind) const {
  return base::Error(fmt::format("{} \"{}\": {}", MethodWord(o_.method),
                                 o_.target_url, reason),
                     kind);
}

base::Status Transfer::Start() {
  t_ = std::make_unique<base::curl::Transfer>(pool_);
  // The proxy address is dialled directly, as the origin of the request: it
  // is the peer the call waits on.
  if (!t_->Configure({.connect_timeout = o_.connect_timeout,
                      .tcp_keepalive = std::chrono::seconds(60),
                      .peer_gate = o_.peer_gate}) ||
      !t_->SetURL(o_.proxy_url)) {
    failed_ = true;
    return base::Fail(Failure("cannot create transfer", &base::kIo));
  }
  CURL* e = t_->easy();
  // The URL is the proxy's address while the request line carries the full console URL. That gives
  // the absolute form a forward proxy expects without using curl's own proxy settings.
  curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, o_.target_url.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &BodyCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  // "Expect:" without a value removes the header that curl may add to larger bodies, which would
  // make it pause for a 100 answer before sending.
  if (!t_->AddHeader("Content-Type: application/json") ||
      !t_->AddHeader("Expect:") || !t_->UseHeaders()) {
    failed_ = true;
    return base::Fail(Failure("cannot create transfer", &base::kIo));
  }

  if (o_.method == "GET" && o_.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets the body contain zero bytes. curl keeps the pointer without copying,
    // so o_.body must stay unchanged until the transfer is over.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     curl_off_t(o_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, o_.body.data());
    if (o_.method != "POST") {
      // Replaces just the method word, so PUT, or a GET with a body, is still sent like a POST.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, o_.method.c_str());
    }
  }

  t_->BindContext(o_.ctx);
  if (auto st = t_->Start(); !st) {
    // Refused by the bound on calls waiting for the proxy, mostly.
    failed_ = true;
    return base::Fail(Failure(st.error().message(), st.error().kind()));
  }
  // Body bytes that came along with the head are already in pending_ for the first Read.
  return Pump([this] { return headers_done_; });
}

// Runs curl until `ready` holds, the transfer ends, or it fails. Success with `ready` still false
// is possible and means that the transfer ended cleanly.
template <typename Pred>
base::Status Transfer::Pump(Pred ready) {
  if (failed_)
    return base::Fail(Failure("transfer already failed", &base::kIo));
  for (;;) {
    if (!t_->Perform()) {
      failed_ = true;
      return base::Fail(Failure("transfer failed", &base::kIo));
    }
    // Checked before the outcome of the transfer, because curl would report the aborted callback
    // as a general write error and hide the real reason.
    if (callback_error_) {
      failed_ = true;
      return base::Fail(*callback_error_);
    }
    // Comes before the end, context and deadline checks, so data that has already arrived is
    // delivered first.
    if (ready()) return {};
    if (t_->finished()) return Finished();
    if (auto err = o_.ctx.Err()) {
      failed_ = true;
      return base::Fail(Failure(err->message(), err->kind()));
    }
    auto wait = std::chrono::milliseconds(1000);
    if (o_.deadline) {
      auto left_time = *o_.deadline - base::Clock::now();
      if (left_time <= base::Clock::duration::zero()) {
        failed_ = true;
        return base::Fail(Failure(
            fmt::format("Client.Timeout exceeded ({}ms)", o_.timeout.count()),
            &base::kDeadlineExceeded));
      }
      // Waits at most a second before the context and the deadline are checked again. Rounding up
      // keeps the last wait above zero: 0.4ms left becomes 1ms, not a busy loop.
      wait = std::min(wait,
                      std::chrono::ceil<std::chrono::milliseconds>(left_time));
    }
    if (!t_->Wait(wait)) {
      failed_ = true;
      return base::Fail(Failure("transfer failed", &base::kIo));
    }
  }
}

base::Status Transfer::Finished() {
  if (t_->result() == CURLE_OK) {
    if (headers_done_) return {};
    failed_ = true;
    return base::Fail(Failure("malformed HTTP response", &base::kIo));
  }
  failed_ = true;
  std::string reason =
      base::curl::FailureReason(t_->result(), t_->error_buffer());
  // A refused connection is told apart, so callers can wait for the proxy
  // to start listening.
  if (t_->result() == CURLE_COULDNT_CONNECT && t_->os_errno() == ECONNREFUSED) {
    return base::Fail(base::Error(
        fmt::format("{} \"{}\": {}", MethodWord(o_.method), o_.target_url,
                    reason),
        &base::kIo,
        std::make_shared<rererora::client::NetError>("dial", ECONNREFUSED)));
  }
  return base::Fail(Failure(std::move(reason), &base::kIo));
}

base::Result<std::string> Transfer::Read() {
  // Data that arrived with the end of the transfer is handed out first; the
  // transfer's own outcome comes with the next read.
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  // Once the transfer is over, further reads repeat its outcome: an empty text or the error.
  if (t_ && t_->finished()) {
    TRY_STATUS(Finished());
    return std::string();
  }
  TRY_STATUS(Pump([this] { return !pending_.empty(); }));
  // Still empty if the transfer ended cleanly while waiting, which is the end-of-body mark.
  return std::exchange(pending_, std::string());
}

base::Result<std::string> Transfer::ReadAll() {
  std::string out;
  for (;;) {
    // An error leaves here at once and drops the pieces collected so far.
    TRY(std::string piece, Read());
    if (piece.empty()) return out;
    if (out.empty()) {
      out = std::move(piece);
    } else {
      out += piece;
    }
  }
}

void Transfer::Close() {
  if (!t_) return;
  // The connection is kept for reuse only if the exchange ended well and the caller took all of
  // the body.
  t_->Finish(t_->finished() && t_->result() == CURLE_OK && !failed_ &&
             pending_.empty());
}

size_t Transfer::OnHeader(const char* data, size_t len) {
  std::string_view line = base::curl::StripEol(std::string_view(data, len));
  if (auto status = base::curl::ParseStatusLine(line)) {
    // A new status line (after a 1xx interim answer, the final one).
    status_ = status->code;
    header_.clear();
    headers_done_ = false;
    return len;
  }
  if (line.empty()) {
    // The blank line after a 1xx head does not count as the end; the final status line follows and
    // resets the fields.
    if (status_ >= 200) headers_done_ = true;
    return len;
  }
  size_t total = 0;
  for (const auto& [k, v] : header_) total += k.size() + v.size();
  if (total + line.size() > kMaxHeaderBytes) {
    // Stored for Pump, as the 0 returned below tells curl to stop but not why.
    callback_error_ = Failure("response head too large", &base::kIo);
    return 0;
  }
  auto field = base::curl::ParseHeaderLine(line);
  // A line that can't be parsed as a field is skipped without failing the answer.
  if (!field) return len;
  header_.emplace_back(std::string(field->name), std::string(field->value));
  return len;
}

size_t Transfer::OnBody(const char* data, size_t len) {
  // Counts the whole body and not what is pending, so reading in pieces does not restart the
  // limit. Exactly max_body bytes still pass, and 0 turns the limit off.
  received_ += len;
  if (o_.max_body > 0 && received_ > o_.max_body) {
    callback_error_ = Failure(
        fmt::format("response body exceeds {} bytes", o_.max_body), &base::kIo);
    return 0;
  }
  pending_.append(data, len);
  return len;
}

}  // namespace halvorn::clients::proxy::internal
