#include "halvorn/apis/handler/gateway/gateway.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"
#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/clients/rererora/client/header.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/deskhub/deskhub.h"
#include "halvorn/mods/eventpush/eventpush.h"
#include "halvorn/mods/llmbase/llmbase.h"
#include "halvorn/mods/statistics/device.h"
#include "tallix/pkg/h/h.h"

namespace halvorn::apis::handler::gateway {

namespace http = clients::rererora::client;
namespace llmbase = mods::llmbase;
using infra::dlog::APP;
using tallix::pkg::h::LogTextFriendly2;

namespace {

constexpr std::string_view kPrefix = "/api/orvaneproxy";
// An answer that is not streamed is held whole before it is relayed, up to
// this size; a longer one is relayed as it comes.
constexpr size_t kMaxHeld = size_t{16} << 20;
// Error bodies of the free-quota console are read whole up to this size to
// look for the quota codes.
constexpr size_t kMaxInspected = size_t{1} << 20;

// A streamed answer goes out at least every this many bytes, also while
// libcurl is still reading.
constexpr size_t kMaxGathered = 64 * 1024;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Framing belongs to each hop, never to the relayed message.
bool isHopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length",
        "Proxy-Connection", "Proxy-Authorization", "Proxy-Authenticate",
        "Trailer", "Upgrade", "TE", "Expect"}) {
    if (base::EqualFold(name, h)) return true;
  }
  return false;
}

// One value per header reaches the reply: the last one, and an empty last
// one removes the header.
template <typename Range>
void copyReplyHeaders(webservice::Headers& out, const Range& in) {
  for (const auto& [name, value] : in) {
    if (isHopByHop(name)) continue;
    if (value.empty()) {
      out.Del(name);
    } else {
      out.Set(name, value);
    }
  }
}

std::vector<std::pair<std::string, std::string>> flatten(
    const http::Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, values] : h) {
    for (const auto& v : values) out.emplace_back(name, v);
  }
  return out;
}

http::Header incomingHeaders(const RequestContext& c) {
  http::Header h;
  for (const auto& [name, value] : c.RequestHeader().entries()) {
    if (!isHopByHop(name)) h.Add(name, value);
  }
  return h;
}

std::string redacted(const webservice::Headers& in) {
  http::Header h;
  for (const auto& [name, value] : in.entries()) h.Add(name, value);
  return h.RedactedString();
}

base::Json headerJson(const http::Header& h) {
  base::Json j = base::Json::object();
  for (const auto& [name, values] : h) {
    if (http::IsSensitiveHeader(name)) continue;
    j[name] = values;
  }
  return j;
}

// What the log shows of a rewritten body: its first bytes, as many as give
// the line's text even where long base64 runs are shortened.
constexpr size_t kLoggedBody = 64 * 1024;

// Appends to what a handler holds of a body, within the server's bounds.
base::Status keep(webservice::BodyStore& store, std::string_view part) {
  if (auto ec = store.Append(part)) {
    return base::Fail(
        fmt::format("no room for the rewritten request body: {}", ec.message()),
        &webservice::kNoRoomForBody);
  }
  return {};
}

void fail(RequestContext& c, int status, std::string message) {
  c.JSON(status, base::OrderedJson{{"success", false},
                                   {"message", std::move(message)}});
}

}  // namespace

std::string OriginalURLWithQuery(const RequestContext& c) {
  std::string_view path = c.RawPath();
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  std::string out = path.empty() ? "/" : std::string(path);
  if (!c.RawQuery().empty()) out += "?" + c.RawQuery();
  return out;
}

Options DefaultOptions() {
  Options o;
  o.desk_gateway_domain = [] { return cfg::AppCfg().DeskGatewayDomain; };
  o.user_domain_id = [] { return cfg::AppCfg().VarnelUserID; };
  o.provider = [] { return mods::pref::GetCustomLLMProvider(); };
  o.token = [](const base::Context& ctx) -> base::Result<std::string> {
    TRY(auto t, clients::cloudconsole::GetGatewayToken(ctx));
    if (t.Token.empty()) return base::Fail("gateway token is empty");
    return std::move(t.Token);
  };
  o.push_err = [](const base::Context& ctx, std::string_view tp,
                  std::string_view sub, std::string_view msg,
                  const base::Json& data) {
    (void)mods::eventpush::PushErrEvent(ctx, tp, sub, msg, data);
  };
  o.quota_exhausted = [](const base::Context& ctx) {
    mods::deskhub::BroadcastUserQuotaExhausted(ctx);
  };
  o.free_quota_exhausted = [](const base::Context& ctx,
                              const base::Error& err) {
    mods::deskhub::BroadcastGlobalErrorDedup(ctx, err);
  };
  o.free_infer = [](const base::Context& ctx, std::string_view body) {
    return clients::cloudconsole::FreeLLMInfer(ctx, body);
  };
  o.header_sources.device_id = [] {
    return mods::statistics::GetOrCreateDeviceID();
  };
  o.header_sources.app_version = cfg::KestovAppVersion();
  // No overall limit: answers may stream for a long time. The caller's
  // context still ends the call.
  o.http = std::make_shared<http::HttpClient>(http::HttpClient::Options{});
  return o;
}

Gateway::Gateway(Options options) : o_(std::move(options)) {}

// One upstream exchange and what its closing log line needs.
struct Gateway::Call {
  bool llm = false;
  Clock::time_point start;
  std::string target;
  http::Request request;
  std::string logged_body;  // what the opening log line shows of the body
};

namespace {

// Receives the upstream answer on the calling thread: a streamed 200 goes
// out as it comes, what one read of the upstream brought in one write, so
// that no event waits for another and a burst costs one send; anything else
// is held (up to kMaxHeld) so that error bodies can be examined before they
// are relayed.
class Relay : public http::ResponseHandler {
 public:
  Relay(RequestContext& c, std::function<void(Relay&)> on_held)
      : c_(c), on_held_(std::move(on_held)) {}

  bool OnResponse(int status, const http::Header& header) override {
    got_response_ = true;
    status_ = status;
    header_ = header;
    streaming_ = llmbase::IsStreamingResponse(
        header.Get("Content-Type"), header.Values("Transfer-Encoding"));
    if (status == 200 && streaming_) return begin();
    return true;
  }

  bool OnBody(std::string_view chunk) override {
    if (!started_) {
      if (held_.size() + chunk.size() <= kMaxHeld) {
        held_.append(chunk);
        return true;
      }
      if (!ReleaseHeld(false)) return false;
    }
    return send(chunk);
  }

  bool OnDrained() override { return Drain(); }

  // Sends what has gathered since the last read.
  bool Drain() {
    if (pending_.empty()) return !write_failed_;
    if (write_failed_ || !c_.Write(pending_) || !c_.Flush()) {
      write_failed_ = true;
      pending_.clear();
      return false;
    }
    record_.Add(pending_);
    pending_.clear();
    return true;
  }

  // Status, headers and the held bytes go out; when the answer is `whole`
  // they are left for the server to send with their length.
  bool ReleaseHeld(bool whole) {
    if (started_) return !write_failed_;
    on_held_(*this);
    if (whole) {
      started_ = true;
      setHead();
      record_.Add(held_);
      return c_.Write(held_).has_value();
    }
    if (!begin()) return false;
    std::string held = std::move(held_);
    held_.clear();
    return held.empty() || send(held);
  }

  bool got_response() const { return got_response_; }
  bool started() const { return started_; }
  bool write_failed() const { return write_failed_; }
  bool streamed() const { return streaming_; }
  int status() const { return status_; }
  const http::Header& header() const { return header_; }
  const std::string& held() const { return held_; }
  llmbase::StreamRecord& record() { return record_; }

 private:
  void setHead() {
    copyReplyHeaders(c_.Writer().Header(), flatten(header_));
    if (std::string ct = header_.Get("Content-Type"); !ct.empty())
      c_.Writer().Header().Set("Content-Type", ct);
    c_.Status(status_);
    c_.Writer().WriteHeaderNow();
  }

  bool begin() {
    started_ = true;
    setHead();
    if (!c_.Flush()) write_failed_ = true;
    return !write_failed_;
  }

  bool send(std::string_view chunk) {
    if (write_failed_) return false;
    pending_.append(chunk);
    // libcurl may read on for as long as the upstream has bytes ready.
    return pending_.size() < kMaxGathered || Drain();
  }

  RequestContext& c_;
  std::function<void(Relay&)> on_held_;
  bool got_response_ = false;
  bool started_ = false;
  bool streaming_ = false;
  bool write_failed_ = false;
  int status_ = 0;
  http::Header header_;
  std::string held_;
  std::string pending_;  // read, not yet sent
  llmbase::StreamRecord record_;
};

}  // namespace

void Gateway::relay(RequestContext& c, Call& call) {
  const base::Context& ctx = c.Ctx();
  auto gw = infra::dlog::Gateway(ctx);
  gw.Infof("To remote-{}: {} {}, headers={}, body={}",
           call.llm ? "llm" : "skill", call.request.method, call.target,
           call.request.header.RedactedString(),
           call.llm ? LogTextFriendly2(std::string_view(call.logged_body), 1024)
                    : std::string());

  // Error answers are examined before they go out.
  auto on_held = [&](Relay& r) {
    if (r.status() == 200) return;
    const std::string& body = r.held();
    APP(ctx).Warnf("[Gateway] non-200 response status={}, body={}", r.status(),
                   LogTextFriendly2(std::string_view(body),
                                    tallix::pkg::h::MaxLogFriendlyLen));
    if (call.llm) {
      auto form = llmbase::NewLLMErrorResp(body);
      if (form && (*form)->Code() == "points_exceeded") o_.quota_exhausted(ctx);
    }
    o_.push_err(ctx, "cloudservice.gateway",
                call.llm ? "llm_error" : "skill_error",
                fmt::format("status={}, body={}", r.status(), body),
                base::Json{{"response_headers", headerJson(r.header())}});
  };
  Relay r(c, on_held);
  base::Status sent = o_.http->Stream(call.request, r);
  // What the last read brought when the exchange broke off.
  (void)r.Drain();

  if (!r.got_response()) {
    if (ctx.Done()) return;  // the caller left: nobody to answer
    std::string err = sent ? "no answer" : sent.error().message();
    APP(ctx).Errorf("[Gateway] forward request failed: {}, elapsed={:.2f}s",
                    err, secondsSince(call.start));
    fail(c, sent ? 500 : webservice::core::ErrorStatus(c, sent.error(), 500),
         "failed to forward request: " + err);
    return;
  }

  std::string read_error;
  if (!sent) {
    read_error = sent.error().message();
    if (r.started()) {
      APP(ctx).Errorf("[Gateway] read upstream '{}' failed: {}", call.target,
                      read_error);
    }
  }
  if (!r.started() && !r.write_failed()) {
    if (!read_error.empty() && r.status() == 200) {
      fail(c, 500, "failed to read upstream response: " + read_error);
    } else {
      // A non-200 answer that broke off is relayed as far as it came.
      (void)r.ReleaseHeld(true);
    }
  }

  // The closing line: the recorded body, for a streamed LLM answer its text.
  std::string finish_reason;
  std::string recorded;
  size_t body_len = r.record().Size();
  if (call.llm && r.streamed() && r.status() == 200) {
    finish_reason = r.record().FinishReason();
    const std::string& text = r.record().TextAggregated();
    if (text.empty()) {
      recorded = r.record().Bytes();
    } else {
      // "[aggr:<text>] <text>", built without a formatter: the text may
      // be long.
      const std::string& log_bytes = r.record().LogBytes();
      recorded.reserve(2 * log_bytes.size() + 8);
      recorded.append("[aggr:").append(log_bytes).append("] ").append(
          log_bytes);
    }
  } else {
    recorded = r.record().Bytes();
    if (call.llm) finish_reason = llmbase::ParseFinishReason(recorded);
  }
  std::string line =
      call.llm ? fmt::format(
                     "LLM out: status={}, bodyLen={}, elapsed={:.2f}s, "
                     "respHeader={}, body={}, finish_reason={}",
                     r.status(), body_len, secondsSince(call.start),
                     r.header().RedactedString(),
                     LogTextFriendly2(std::string_view(recorded), 256),
                     finish_reason)
               : fmt::format(
                     "skill out: status={}, bodyLen={}, elapsed={:.2f}s, "
                     "respHeader={}, body={}",
                     r.status(), body_len, secondsSince(call.start),
                     r.header().RedactedString(),
                     LogTextFriendly2(std::string_view(recorded),
                                      tallix::pkg::h::MaxLogFriendlyLen));
  if (!call.llm && r.status() != 200) {
    gw.Warn(line);
  } else {
    gw.Info(line);
  }
}

void Gateway::LLM(RequestContext& c) {
  Call call;
  call.llm = true;
  call.start = Clock::now();
  const base::Context& ctx = c.Ctx();
  const std::string path_query = OriginalURLWithQuery(c);
  // One copy of the provider serves the whole call.
  const auto provider = o_.provider();
  if (provider) {
    std::string suffix = c.Param("proxyPath");
    if (suffix.starts_with("/v1")) suffix.erase(0, 3);
    if (suffix.starts_with("/")) suffix.erase(0, 1);
    call.target = provider->BaseURL + "/" + suffix;
  } else {
    call.target = o_.desk_gateway_domain() + "/gateway/apis" + path_query;
  }
  infra::dlog::Gateway(ctx).Infof(
      "LLM in: method={}, path={}, targetURL={}, headers={}", c.Method(),
      c.Path(), call.target, redacted(c.RequestHeader()));

  // The body is rewritten as it is read, into a store kept as bodies are
  // (in memory while the server's body budget has room, else in a file),
  // and passed on from there in parts: however many calls run at once, what
  // they hold of their bodies stays within the budget.
  std::unique_ptr<webservice::BodyStore> text = c.NewBodyStore();
  bool read_failed = false;
  llmbase::BodySource source = [&](char* buf, size_t size) {
    auto n = c.ReadBodyPart(buf, size);
    if (!n) read_failed = true;
    return n;
  };
  llmbase::BodySink sink = [&](std::string_view part) {
    return keep(*text, part);
  };
  auto rewritten = llmbase::OverwriteLLMRequest(
      source, sink, provider ? provider->Model : "", o_.user_domain_id());
  if (rewritten && !*rewritten) {
    // Rare: keys given twice are settled on a tree of the text.
    auto whole = text->Whole();
    if (!whole) {
      rewritten = base::Fail(
          base::Error(whole.error().message(), &webservice::kNoRoomForBody));
    } else if (auto settled = llmbase::OverwriteLLMRequest(
                   *whole, provider ? provider->Model : "",
                   o_.user_domain_id());
               !settled) {
      rewritten = base::Fail(std::move(settled).error());
    } else {
      text->Clear();
      if (auto kept = keep(*text, *settled); !kept)
        rewritten = base::Fail(std::move(kept).error());
    }
  }
  if (!rewritten && rewritten.error().Is(webservice::kNoRoomForBody)) {
    APP(ctx).Warnf("[Gateway] {}", rewritten.error().message());
    fail(c, webservice::core::ErrorStatus(c, rewritten.error(), 503),
         rewritten.error().message());
    return;
  }
  if (!rewritten && read_failed) {
    fail(c, 400, "invalid llm request body: " + rewritten.error().message());
    return;
  }
  if (!rewritten) {
    // The desk gateway gets the same answer as the provider path: a body
    // that is not a JSON object is no chat completion.
    APP(ctx).Warnf("[Gateway] rewrite llm request model failed: {}",
                   rewritten.error().message());
    fail(c, 400, "invalid llm request body: " + rewritten.error().message());
    return;
  }
  call.logged_body.resize(std::min<uint64_t>(text->size(), kLoggedBody));
  if (auto n =
          text->ReadAt(call.logged_body.data(), call.logged_body.size(), 0)) {
    call.logged_body.resize(*n);
  } else {
    call.logged_body.clear();
  }

  std::string token;
  if (provider) {
    token = provider->APIKey;
  } else {
    auto t = o_.token(ctx);
    if (!t) {
      APP(ctx).Errorf("[Gateway] failed to get gateway token: {}",
                      t.error().message());
      o_.push_err(ctx, "cloudservice.console", "get_gateway_token",
                  t.error().message(), nullptr);
      fail(c, webservice::core::ErrorStatus(c, t.error(), 500),
           "failed to get gateway token: " + t.error().message());
      return;
    }
    token = std::move(*t);
  }

  call.request.ctx = ctx;
  call.request.method = c.Method();
  call.request.url = call.target;
  call.request.body_length = text->size();
  call.request.body_reader = [&text, at = uint64_t{0}](char* buf,
                                                       size_t size) mutable {
    auto n = text->ReadAt(buf, size, at);
    if (n) text->Release(at += *n);
    return n;
  };
  http::Header in = incomingHeaders(c);
  // The caller's own credential never travels on.
  in.Del("Authorization");
  clients::helpers::AddKestovHeaders(ctx, in, call.request.header, token,
                                     o_.header_sources);
  relay(c, call);
}

void Gateway::Skill(RequestContext& c) {
  Call call;
  call.start = Clock::now();
  const base::Context& ctx = c.Ctx();
  call.target = o_.desk_gateway_domain() + "/gateway" + OriginalURLWithQuery(c);
  infra::dlog::Gateway(ctx).Infof(
      "Skill in: method={}, path={}, remoteURL={}, headers={}", c.Method(),
      c.Path(), call.target, redacted(c.RequestHeader()));
  auto t = o_.token(ctx);
  if (!t) {
    APP(ctx).Errorf("[Gateway] failed to get gateway token: {}",
                    t.error().message());
    fail(c, webservice::core::ErrorStatus(c, t.error(), 500),
         "failed to get gateway token: " + t.error().message());
    return;
  }
  call.request.ctx = ctx;
  call.request.method = c.Method();
  call.request.url = call.target;
  // The body goes on as it came, read in parts from where the server holds
  // it (memory within the body budget, or its file); a call without a body
  // goes on without one.
  if (c.HasBody()) {
    call.request.body_length = c.BodySize();
    call.request.body_reader = [&c](char* buf, size_t size) {
      return c.ReadBodyPart(buf, size);
    };
  }
  http::Header in = incomingHeaders(c);
  in.Del("Authorization");
  clients::helpers::AddKestovHeaders(ctx, in, call.request.header, *t,
                                     o_.header_sources);
  relay(c, call);
}

void Gateway::Token(RequestContext& c) {
  auto t = o_.token(c.Ctx());
  if (!t) {
    APP(c.Ctx()).Errorf("[Gateway] failed to get gateway token: {}",
                        t.error().message());
    fail(c, webservice::core::ErrorStatus(c, t.error(), 500),
         "failed to get gateway token: " + t.error().message());
    return;
  }
  c.JSON(200, base::OrderedJson{{"success", true},
                                {"data", {{"token", std::move(*t)}}}});
}

void Gateway::ChatCompletions(RequestContext& c) {
  const base::Context& ctx = c.Ctx();
  auto body = c.ReadBody();
  if (!body) {
    c.JSON(400, base::Json{{"error", body.error().message()}});
    return;
  }
  auto resp = o_.free_infer(ctx, *body);
  if (!resp) {
    c.JSON(webservice::core::ErrorStatus(c, resp.error(), 502),
           base::Json{{"error", resp.error().message()}});
    return;
  }
  auto& answer = **resp;
  copyReplyHeaders(c.Writer().Header(), answer.Header());
  const int status = answer.StatusCode();
  c.Status(status);
  size_t relayed = 0;
  auto send = [&](std::string_view piece) {
    if (auto st = c.Write(piece); !st) {
      APP(ctx).Warnf("write error: {}", st.error().message());
      return false;
    }
    relayed += piece.size();
    (void)c.Flush();
    return true;
  };
  bool more = true;
  if (status != 200) {
    std::string text;
    bool whole = false;
    while (text.size() <= kMaxInspected) {
      auto piece = answer.Read();
      if (!piece || piece->empty()) {
        whole = true;
        break;
      }
      text += *piece;
    }
    auto form = whole ? llmbase::NewLLMErrorResp(text)
                      : base::Result<std::unique_ptr<llmbase::LLMErrResp>>(
                            base::Fail("error body too long to examine"));
    if (!form) {
      APP(ctx).Errorf("LLM upstream error status={} body={}", status, text);
    } else if (auto* p = dynamic_cast<llmbase::LLMErrorResponseOrvaneweb*>(
                   form->get())) {
      APP(ctx).Errorf(
          "LLM upstream error status={} code={} error_code={} message={}",
          status, p->StatusCode, p->ErrorCode, p->Message);
      if (p->ErrorCode == "quota_limit_exceeded") {
        o_.free_quota_exhausted(ctx, base::Error(kErrFreeUsageExhausted));
      }
    } else if (auto* o = dynamic_cast<llmbase::LLMErrorResponseOpenai*>(
                   form->get())) {
      APP(ctx).Errorf("LLM upstream error status={} code={} message={}", status,
                      o->Error ? o->Error->Code : "",
                      o->Error ? o->Error->Message : "");
      if (o->Code() == "points_exceeded") o_.quota_exhausted(ctx);
    }
    more = send(text) && !whole;
  } else {
    c.Writer().WriteHeaderNow();
    (void)c.Flush();
  }
  while (more) {
    auto piece = answer.Read();
    if (!piece) {
      APP(ctx).Warnf("read error: {}", piece.error().message());
      break;
    }
    if (piece->empty()) break;
    more = send(*piece);
  }
  APP(ctx).Infof("free-quota chat completions relayed {} bytes", relayed);
  answer.Close();
}

Gateway& Default() {
  static Gateway gateway(DefaultOptions());
  return gateway;
}

void GatewayLLM(RequestContext& c) { Default().LLM(c); }
void GatewaySkill(RequestContext& c) { Default().Skill(c); }
void GatewayToken(RequestContext& c) { Default().Token(c); }
void ChatCompletions(RequestContext& c) { Default().ChatCompletions(c); }

}  // namespace halvorn::apis::handler::gateway
