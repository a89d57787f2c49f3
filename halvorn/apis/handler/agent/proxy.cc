// The sandbox and browser pass-through: a streaming reverse proxy to the
// agent. Bodies cross in parts both ways, so a large upload or download
// costs a buffer, not its size; only Content-Type crosses besides the agent
// client's own headers, so the caller's Origin, cookies and connection
// headers never reach the agent and the agent's cookies and caching headers
// never reach the interface.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "halvorn/apis/handler/agent/agent.h"
#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::apis::handler::agent {

namespace {

namespace client = clients::rererora::client;
using namespace std::chrono_literals;

constexpr auto kProxyTimeout = 30s;
constexpr size_t kPartSize = 64 * 1024;

void fail(RequestContext& c, int status, const std::string& message) {
  c.JSON(status,
         nlohmann::ordered_json{{"success", false}, {"message", message}});
}

// Hands the agent's answer on as it arrives; nothing goes out before its
// first body byte (or its end), so a failure until then can still be
// answered with an error status.
class Relay : public client::ResponseHandler {
 public:
  explicit Relay(RequestContext& c) : c_(c) {}

  bool OnResponse(int status, const client::Header& header) override {
    status_ = status;
    content_type_ = header.Get("Content-Type");
    answered_ = true;
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    Start();
    if (!c_.Write(chunk)) {
      client_gone_ = true;
      return false;
    }
    return true;
  }
  // Sends the status and headers, once.
  void Start() {
    if (started_) return;
    started_ = true;
    c_.Writer().Header().Set("Content-Type", content_type_);
    c_.Status(status_);
    c_.Writer().WriteHeaderNow();
  }

  bool answered() const { return answered_; }
  bool started() const { return started_; }

 private:
  RequestContext& c_;
  int status_ = 0;
  std::string content_type_;
  bool answered_ = false;
  bool started_ = false;
  bool client_gone_ = false;
};

}  // namespace

void RereroraProxyPath(RequestContext& c, std::string_view upstream_path) {
  auto [ctx, cancel] = base::Context::WithTimeout(c.Ctx(), kProxyTimeout);
  base::ScopedCancel release(std::move(cancel));
  auto log = infra::dlog::APP(c.Ctx());

  const auto* agent = clients::rererora::RereroraClient();
  if (agent == nullptr || agent->Proxy == nullptr) {
    fail(c, 502, "rererora client is not initialized");
    return;
  }
  const client::BaseClient& base_client = *agent->Proxy;

  // The first part is read before the agent is asked: an empty body then
  // goes as none, and a body that cannot be read is answered here.
  std::string first;
  bool with_body = false;
  if (c.HasBody()) {
    first.resize(kPartSize);
    auto n = c.ReadBodyPart(first.data(), first.size());
    if (!n) {
      log.Errorf("RereroraProxy read request body failed: {}",
                 n.error().message());
      fail(c, 500, "failed to read request body");
      return;
    }
    first.resize(*n);
    with_body = *n > 0;
  }

  client::HeaderMap extra;
  if (c.RequestHeader().Has("Content-Type")) {
    extra["Content-Type"] = c.GetHeader("Content-Type");
  }
  auto req = base_client.NewRequestWithHeaders(ctx, c.Method(), upstream_path,
                                               c.QueryParams(), &extra);
  if (!req) {
    log.Errorf("RereroraProxy create request failed: {}",
               req.error().message());
    fail(c, 500, req.error().message());
    return;
  }
  std::optional<base::Error> body_error;
  size_t offset = 0;  // into `first`
  if (with_body) {
    if (auto len = c.ContentLength()) req->body_length = *len;
    req->body_reader = [&](char* buf, size_t size) -> base::Result<size_t> {
      if (offset < first.size()) {
        size_t n = std::min(size, first.size() - offset);
        std::memcpy(buf, first.data() + offset, n);
        offset += n;
        return n;
      }
      auto n = c.ReadBodyPart(buf, size);
      if (!n) body_error = n.error();
      return n;
    };
  }
  log.Debugf("RereroraProxy {} {}", c.Method(), req->url);

  Relay relay(c);
  auto sent = base_client.HTTPClient()->Stream(*req, relay);
  if (sent) {
    relay.Start();  // an answer without body
    return;
  }
  const std::string why = sent.error().message();
  if (body_error) {
    log.Errorf("RereroraProxy read request body failed: {}",
               body_error->message());
    if (!relay.started()) {
      fail(c, 500, "failed to read request body");
    } else {
      c.Writer().AbortResponse();
    }
    return;
  }
  if (!relay.answered()) {
    log.Errorf("RereroraProxy request failed: {}", why);
    fail(c, webservice::core::ErrorStatus(c, sent.error(), 502), why);
    return;
  }
  log.Errorf("RereroraProxy read response failed: {}", why);
  if (!relay.started()) {
    fail(c, 500, why);
  } else {
    // Part of the answer is out: the interface must see it cut off, not
    // complete.
    c.Writer().AbortResponse();
  }
}

void SandboxProxy(RequestContext& c) {
  RereroraProxyPath(c, "/sandbox" + c.Param("sandboxPath"));
}

void BrowserProxy(RequestContext& c) {
  RereroraProxyPath(c, "/browser" + c.Param("browserPath"));
}

}  // namespace halvorn::apis::handler::agent
