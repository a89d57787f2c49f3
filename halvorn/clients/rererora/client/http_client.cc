#include "halvorn/clients/rererora/client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/strings.h"
#include "halvorn/infra/curlpool/curlpool.h"

namespace halvorn::clients::rererora::client {

namespace {

using infra::curlpool::MethodWord;
using infra::curlpool::Slot;
using infra::curlpool::StripEol;
using infra::curlpool::Waker;

struct Transfer {
  ResponseHandler* handler = nullptr;
  int status = 0;
  Header header;
  bool headers_done = false;
  bool stopped = false;  // a handler said stop
  std::optional<base::Error> callback_error;
};

size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    std::string_view line = StripEol(std::string_view(data, len));
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 1xx interim reply, the final one).
      size_t sp = line.find(' ');
      int code = 0;
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
          if (code > 999) break;
        }
      }
      t->status = code;
      t->header = Header();
      t->headers_done = false;
      return len;
    }
    if (t->headers_done) return len;  // trailers of a chunked body
    if (line.empty()) {
      if (t->status >= 200 || t->status == 0) {
        t->headers_done = true;
        if (!t->handler->OnResponse(t->status, t->header)) {
          t->stopped = true;
          return 0;
        }
      }
      return len;
    }
    // Obsolete line folding is not supported by the services we talk to;
    // a folded continuation line is ignored.
    if (line.front() == ' ' || line.front() == '\t') return len;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name(base::TrimSpace(line.substr(0, colon)));
    t->header.Add(name, std::string(base::TrimSpace(line.substr(colon + 1))));
    return len;
  } catch (const std::exception& e) {
    t->callback_error =
        base::Error(fmt::format("reading reply headers: {}", e.what()));
    return 0;
  }
}

size_t OnBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (len == 0) return 0;
  try {
    if (!t->headers_done) {
      t->headers_done = true;
      if (!t->handler->OnResponse(t->status, t->header)) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (!t->handler->OnBody(std::string_view(data, len))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  } catch (const std::exception& e) {
    t->callback_error =
        base::Error(fmt::format("reading reply body: {}", e.what()));
    return CURL_WRITEFUNC_ERROR;
  }
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string_view OpOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
      return "dial";
    case CURLE_SEND_ERROR:
      return "write";
    default:
      return "read";
  }
}

base::Error TransportFailure(const Request& req, const Transfer& t,
                             CURLcode code, long os_errno, const char* errbuf) {
  std::string reason;
  if (code == CURLE_PARTIAL_FILE) {
    reason = "unexpected EOF";
  } else if (code == CURLE_GOT_NOTHING) {
    reason = "EOF";
  } else if (errbuf && *errbuf) {
    reason = errbuf;
  } else {
    reason = curl_easy_strerror(code);
  }
  // curl sets the OS error only for failed connects and never clears it.
  if (code != CURLE_COULDNT_CONNECT) os_errno = 0;
  if (os_errno != 0) {
    reason += ": " + LowerFirst(std::strerror(static_cast<int>(os_errno)));
  }
  base::Error inner(reason, &base::kIo,
                    std::make_shared<NetError>(std::string(OpOf(code)),
                                               static_cast<int>(os_errno)));
  std::string msg = t.headers_done
                        ? reason
                        : fmt::format("{} \"{}\": {}", MethodWord(req.method),
                                      req.url, reason);
  return base::Error(std::move(msg), nullptr,
                     std::make_shared<TransferError>(t.headers_done))
      .WithCause(std::move(inner));
}

base::Error CancelFailure(const Request& req, const Transfer& t,
                          base::Error ctx_err) {
  std::string msg = t.headers_done
                        ? ctx_err.message()
                        : fmt::format("{} \"{}\": {}", MethodWord(req.method),
                                      req.url, ctx_err.message());
  return base::Error(std::move(msg), nullptr,
                     std::make_shared<TransferError>(t.headers_done))
      .WithCause(std::move(ctx_err));
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

}  // namespace

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options)
    : options_(options),
      pool_(std::make_unique<infra::curlpool::SlotPool>(
          options.max_idle_handles)) {}

HttpClient::~HttpClient() = default;

base::Status HttpClient::Stream(const Request& req, ResponseHandler& handler) {
  Transfer t;
  t.handler = &handler;
  if (!ValidHeaderName(req.method)) {
    return base::Failf("net/http: invalid method \"{}\"", req.method);
  }
  if (auto err = req.ctx.Err()) return base::Fail(CancelFailure(req, t, *err));

  std::unique_ptr<Slot> slot = pool_->Acquire();
  if (!slot->ok()) return base::Fail("curl: out of memory");
  CURL* e = slot->easy;

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Loopback services only: never a proxy from the environment, never a
  // redirect, plain HTTP(S) only.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                   static_cast<long>(options_.read_buffer));
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(options_.timeout.count()));
  }
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
  }

  const std::string& m = req.method;
  if (m == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body || m == "POST") {
      // curl reads the body in place: it must outlive the transfer.
      static const char kEmpty[] = "";
      const char* data = req.body ? req.body->data() : kEmpty;
      size_t size = req.body ? req.body->size() : 0;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(size));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  Slist headers;
  for (const auto& [name, values] : req.header) {
    if (!ValidHeaderName(name)) continue;
    for (const std::string& v : values) {
      // Last line of defence against header injection.
      std::string clean = base::StripControl(v);
      if (!Append(headers, clean.empty() ? name + ";" : name + ": " + clean)) {
        return base::Fail("curl: out of memory");
      }
    }
  }
  // curl would otherwise add "Expect: 100-continue" (and wait for it) and a
  // form content type to bodies, also to the empty one of a body-less POST.
  if (!req.header.Has("Expect")) Append(headers, "Expect:");
  if ((req.body || m == "POST") && !req.header.Has("Content-Type"))
    Append(headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  auto waker = std::make_shared<Waker>(slot->multi);
  base::CallbackHandle on_done = req.ctx.OnDone([waker] { waker->Wake(); });

  curl_multi_add_handle(slot->multi, e);
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool canceled = false;
  std::optional<base::Error> multi_error;
  while (true) {
    if (req.ctx.Done()) {
      canceled = true;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) {
      multi_error =
          base::Error(fmt::format("curl: {}", curl_multi_strerror(mc)));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    long wait_ms = -1;
    curl_multi_timeout(slot->multi, &wait_ms);
    if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
    mc = curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(wait_ms),
                         nullptr);
    if (mc != CURLM_OK) {
      multi_error =
          base::Error(fmt::format("curl: {}", curl_multi_strerror(mc)));
      break;
    }
  }
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  curl_multi_remove_handle(slot->multi, e);
  waker->Disarm();
  on_done.Reset();
  // Release resets the handle, dropping every pointer into this frame (error
  // buffer, header list, transfer state); connections survive.
  pool_->Release(std::move(slot));

  if (t.callback_error) {
    return base::Fail(
        base::Error(t.callback_error->message(), nullptr,
                    std::make_shared<TransferError>(t.headers_done))
            .WithCause(*t.callback_error));
  }
  if (t.stopped) return {};
  if (canceled) return base::Fail(CancelFailure(req, t, *req.ctx.Err()));
  if (multi_error) return base::Fail(*multi_error);
  if (result != CURLE_OK) {
    return base::Fail(TransportFailure(req, t, result, os_errno, errbuf));
  }
  if (!t.headers_done) {
    t.headers_done = true;
    handler.OnResponse(t.status, t.header);
  }
  return {};
}

namespace {

class Collector : public ResponseHandler {
 public:
  explicit Collector(size_t max_body) : max_body_(max_body) {}
  bool OnResponse(int status, const Header& header) override {
    resp.status_code = status;
    resp.header = header;
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    if (resp.body.size() + chunk.size() > max_body_) {
      too_large = true;
      return false;
    }
    resp.body.append(chunk);
    return true;
  }
  Response resp;
  bool too_large = false;

 private:
  size_t max_body_;
};

}  // namespace

base::Result<Response> HttpClient::Do(const Request& req, size_t max_body) {
  Collector c(max_body);
  TRY_STATUS(Stream(req, c));
  if (c.too_large) {
    return base::Fail(
        base::Error(fmt::format("response body exceeds {} bytes", max_body),
                    nullptr, std::make_shared<TransferError>(true)));
  }
  return std::move(c.resp);
}

std::shared_ptr<HttpClient> DefaultHttpClient() {
  static std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

}  // namespace halvorn::clients::rererora::client
