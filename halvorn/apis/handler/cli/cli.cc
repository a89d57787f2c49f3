/*
 * Starts and closes command-line tool logins through the agent client and answers in a {code,
 * message, result} envelope, where code 0 means success. Body, set-up and cloud-console failures
 * carry -1, while agent errors keep their own code and pass through getCLIErrorMessage for their
 * text. A successful registration also records which request belongs to the source, in state
 * shared through mods::cli. Closing goes to the cloud console first and to the agent second.
 */
#include "halvorn/apis/handler/cli/cli.h"

#include <chrono>
#include <map>

#include "base/json/json.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/clients/rererora/client/errors.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/detach.h"
#include "halvorn/mods/cli/cli.h"

namespace halvorn::apis::handler::cli {

namespace {

namespace svc = clients::rererora::service;

// One budget for both close calls together: if the console takes 20 seconds, the agent has 10
// left.
constexpr auto kCloseTimeout = std::chrono::seconds(30);

const std::map<int64_t, std::string>& CLIErrorMessages() {
  // Built once on first use and never freed, so the returned reference stays valid even while
  // other statics are being destroyed at exit.
  static const auto* m = new std::map<int64_t, std::string>{
      {61001, "连接异常，请刷新页面后重试。如多次失败，请联系客服反馈。"},
      {61002, "连接异常，请刷新页面后重试。如多次失败，请联系客服反馈。"},
      {61003, "连接环境未就绪，请重启后再尝试连接。"},
      {61004, "请先发起一次对话，待环境就绪后再连接。"},
      {61005, "未知错误，请尝试重新连接。"},
      {61006, "未知错误，请尝试重新连接。"},
      {61007, "无法关闭连接，请重启后再试。"},
      {61008, "关闭连接失败，请稍后再试。"},
      {61009, "配置加载失败，请重启后再试。"},
  };
  return *m;
}

void reply(webservice::RequestContext& c, int64_t code,
           const std::string& message, int status = 200) {
  base::OrderedJson body = base::OrderedJson::object();
  body["code"] = code;
  body["message"] = message;
  body["result"] = nullptr;
  c.JSON(status, body);
}

void replyError(webservice::RequestContext& c, const base::Error& err) {
  CLIError e = getCLIErrorMessage(err);
  // The status defaults to 200 and ErrorStatus may choose another; the envelope in the body has
  // the same shape either way.
  reply(c, e.code, e.message, webservice::ErrorStatus(c, err, 200));
}

// The body's members as texts; absent members stay empty.
base::Result<std::map<std::string, std::string>> bindBody(
    webservice::RequestContext& c, std::initializer_list<const char*> keys) {
  TRY(std::string_view body, c.ReadBody());
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail("EOF");
  }
  TRY(base::Json j, base::ParseJson(body));
  if (!j.is_object()) {
    return base::Failf("json: cannot unmarshal {} into request body",
                       j.type_name());
  }
  std::map<std::string, std::string> out;
  for (const char* k : keys) {
    auto it = j.find(k);
    // Skipped members are not put in the map. Callers read it with operator[], which yields "" for
    // a missing key.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return base::Failf(
          "json: cannot unmarshal {} into field {} of type string",
          it->type_name(), k);
    }
    out[k] = it->get<std::string>();
  }
  return out;
}

const clients::rererora::Client* agent() {
  return clients::rererora::RereroraClient();
}

}  // namespace

CLIError getCLIErrorMessage(const base::Error& err) {
  if (const auto* re = err.As<clients::rererora::client::RereroraError>()) {
    const auto& table = CLIErrorMessages();
    auto it = table.find(re->Code);
    // The code is kept even when the table has no text for it: 61004 gets the table's message,
    // while a code outside the table goes out with the agent's message.
    return {re->Code, it != table.end() ? it->second : re->Message};
  }
  return {-1, err.message()};
}

void CLIRegistrationAsync(webservice::RequestContext& c) {
  auto body = bindBody(c, {"source", "action"});
  if (!body) return reply(c, -1, body.error().message());
  const auto* a = agent();
  if (a == nullptr) return reply(c, -1, "rererora client not initialized");
  std::string source = (*body)["source"];
  auto reg = a->CLI.RegistrationAsync(
      c.Ctx(), {.Source = source, .Action = (*body)["action"]});
  // Earlier mappings are left alone when the agent refuses, because they are cleared only after
  // this check.
  if (!reg.Err) return replyError(c, reg.Err.error());
  // One registration is tracked at a time.
  mods::cli::ClearAll();
  // This has to follow ClearAll, which would otherwise wipe the new mapping as well.
  mods::cli::SetRequestMapping(source, reg.RequestID);
  reply(c, 0, "success");
}

void CLIClose(webservice::RequestContext& c) {
  auto body = bindBody(c, {"source"});
  if (!body) return reply(c, -1, body.error().message());
  std::string source = (*body)["source"];
  // Both peers hear of the close even when the caller leaves half-way, but
  // neither call may wait without end.
  auto [ctx, cancel] =
      base::Context::WithTimeout(infra::dlog::Detach(c.Ctx()), kCloseTimeout);
  // Cancels the context on whichever return is taken, and must stay in scope until both calls are
  // done.
  base::ScopedCancel end(std::move(cancel));
  // A console failure ends the request here, before the agent is contacted.
  if (auto st = clients::cloudconsole::DeleteCLIAuth(ctx, source); !st) {
    return reply(c, -1, st.error().message());
  }
  const auto* a = agent();
  if (a == nullptr) return reply(c, -1, "rererora client not initialized");
  if (auto st = a->CLI.Close(ctx, {.Source = source}); !st) {
    return replyError(c, st.error());
  }
  reply(c, 0, "success");
}

}  // namespace halvorn::apis::handler::cli
