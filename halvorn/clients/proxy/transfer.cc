#include "halvorn/clients/proxy/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "halvorn/infra/curlpool/curlpool.h"

namespace halvorn::clients::proxy::internal {

namespace {

using infra::curlpool::MethodWord;
using infra::curlpool::StripEol;

constexpr size_t kMaxHeaderBytes = 64 * 1024;

size_t HeaderCb(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->OnHeader(data, size * n);
}
size_t BodyCb(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->OnBody(data, size * n);
}

}  // namespace

Transfer::Transfer(std::shared_ptr<SlotPool> pool, TransferOptions options)
    : pool_(std::move(pool)), o_(std::move(options)) {}

Transfer::~Transfer() { Close(); }

base::Error Transfer::Failure(std::string reason,
                              const base::ErrorKind* kind) const {
  return base::Error(fmt::format("{} \"{}\": {}", MethodWord(o_.method),
                                 o_.target_url, reason),
                     kind);
}

base::Status Transfer::Start() {
  slot_ = pool_->Acquire();
  if (!slot_->ok()) {
    failed_ = true;
    return base::Fail(Failure("cannot create transfer", &base::kIo));
  }
  CURL* e = slot_->easy;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_URL, o_.proxy_url.c_str());
  curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, o_.target_url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // The proxy address is dialled directly; environment proxies never apply.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   long(o_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &BodyCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);

  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  list = curl_slist_append(list, "Expect:");
  header_list_ = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (o_.method == "GET" && o_.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     curl_off_t(o_.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, o_.body.data());
    if (o_.method != "POST") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, o_.method.c_str());
    }
  }

  waker_ = std::make_shared<Waker>(slot_->multi);
  std::weak_ptr<Waker> weak = waker_;
  on_done_ = o_.ctx.OnDone([weak] {
    if (auto w = weak.lock()) w->Wake();
  });

  if (curl_multi_add_handle(slot_->multi, e) != CURLM_OK) {
    failed_ = true;
    return base::Fail(Failure("cannot start transfer", &base::kIo));
  }
  added_ = true;
  return Pump([this] { return headers_done_; });
}

template <typename Pred>
base::Status Transfer::Pump(Pred ready) {
  if (failed_)
    return base::Fail(Failure("transfer already failed", &base::kIo));
  for (;;) {
    int running = 0;
    if (curl_multi_perform(slot_->multi, &running) != CURLM_OK) {
      failed_ = true;
      return base::Fail(Failure("transfer failed", &base::kIo));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (callback_error_) {
      failed_ = true;
      return base::Fail(*callback_error_);
    }
    if (ready()) return {};
    if (finished_) return Finished();
    if (auto err = o_.ctx.Err()) {
      failed_ = true;
      return base::Fail(Failure(err->message(), err->kind()));
    }
    long wait_ms = 1000;
    if (o_.deadline) {
      auto left_time = *o_.deadline - base::Clock::now();
      if (left_time <= base::Clock::duration::zero()) {
        failed_ = true;
        return base::Fail(Failure(
            fmt::format("Client.Timeout exceeded ({}ms)", o_.timeout.count()),
            &base::kDeadlineExceeded));
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left_time).count();
      wait_ms = std::min<long>(wait_ms, long(ms));
    }
    curl_multi_poll(slot_->multi, nullptr, 0, int(wait_ms), nullptr);
  }
}

base::Status Transfer::Finished() {
  if (result_ == CURLE_OK) {
    if (headers_done_) return {};
    failed_ = true;
    return base::Fail(Failure("malformed HTTP response", &base::kIo));
  }
  failed_ = true;
  auto code = static_cast<CURLcode>(result_);
  std::string reason;
  if (code == CURLE_PARTIAL_FILE) {
    reason = "unexpected EOF";
  } else if (code == CURLE_GOT_NOTHING) {
    reason = "EOF";
  } else if (*errbuf_) {
    reason = errbuf_;
  } else {
    reason = curl_easy_strerror(code);
  }
  return base::Fail(Failure(reason, &base::kIo));
}

base::Result<std::string> Transfer::Read() {
  // Data that arrived with the end of the transfer is handed out first; the
  // transfer's own outcome comes with the next read.
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  if (finished_) {
    TRY_STATUS(Finished());
    return std::string();
  }
  TRY_STATUS(Pump([this] { return !pending_.empty(); }));
  return std::exchange(pending_, std::string());
}

base::Result<std::string> Transfer::ReadAll() {
  std::string out;
  for (;;) {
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
  on_done_.Reset();
  if (waker_) waker_->Disarm();
  if (slot_) {
    if (added_) curl_multi_remove_handle(slot_->multi, slot_->easy);
    added_ = false;
    if (finished_ && result_ == CURLE_OK && !failed_ && pending_.empty()) {
      pool_->Release(std::move(slot_));
    }
    slot_.reset();
  }
  if (header_list_) {
    curl_slist_free_all(static_cast<curl_slist*>(header_list_));
    header_list_ = nullptr;
  }
}

size_t Transfer::OnHeader(const char* data, size_t len) {
  std::string_view line = StripEol(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx interim answer, the final one).
    int code = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000;
           ++i) {
        code = code * 10 + (line[i] - '0');
      }
    }
    status_ = code;
    header_.clear();
    headers_done_ = false;
    return len;
  }
  if (line.empty()) {
    if (status_ >= 200) headers_done_ = true;
    return len;
  }
  size_t total = 0;
  for (const auto& [k, v] : header_) total += k.size() + v.size();
  if (total + line.size() > kMaxHeaderBytes) {
    callback_error_ = Failure("response head too large", &base::kIo);
    return 0;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  header_.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                       std::string(base::TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t Transfer::OnBody(const char* data, size_t len) {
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
