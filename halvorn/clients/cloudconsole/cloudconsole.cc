/*
 * Queries the cloud console through the shared proxy client and turns its JSON answers into typed
 * records. Each request follows one path: send, wrap a transport failure, decode the body, wrap a
 * decode failure, then test the status carried in the body itself, because a delivered and
 * well-formed answer can still report an error. Optional parts that are absent or null leave the
 * record as constructed. The ToJson overloads go the other way and write the same key names that
 * the readers look up.
 */
#include "halvorn/clients/cloudconsole/cloudconsole.h"

#include <fmt/format.h>

#include "halvorn/clients/cloudconsole/codec.h"
#include "halvorn/clients/proxy/proxy.h"

namespace halvorn::clients::cloudconsole {

using internal::Field;

namespace {

// The keys here and in ToJson(const UserInfoResult&) must change together, or a record would not
// survive being written and read back. "nimbraUserId" and "userId" are separate values;
// GetCurrentUserID returns the first.
void ReadUserInfo(const base::OrderedJson& j, UserInfoResult& r) {
  internal::ExpectObject(j, "user info");
  Field(j, "accountType", r.AccountType);
  Field(j, "authorizedPolicies", r.AuthorizedPolicies);
  Field(j, "avatar", r.Avatar);
  Field(j, "nimbraUserId", r.NimbraUserID);
  Field(j, "stovikAuth", r.StovikAuth);
  Field(j, "companyName", r.CompanyName);
  Field(j, "displayCode", r.DisplayCode);
  Field(j, "displayName", r.DisplayName);
  Field(j, "domainId", r.DomainID);
  Field(j, "email", r.Email);
  Field(j, "externalPolicies", r.ExternalPolicies);
  Field(j, "firstAgreeTime", r.FirstAgreeTime);
  Field(j, "dqeUser", r.DqeUser);
  Field(j, "isDomain", r.IsDomain);
  Field(j, "isNew", r.IsNew);
  Field(j, "isQualified", r.IsQualified);
  Field(j, "phone", r.Phone);
  Field(j, "profession", r.Profession);
  Field(j, "userId", r.UserID);
  Field(j, "userType", r.UserType);
  Field(j, "whiteModules", r.WhiteModules);
  Field(j, "whiteUser", r.WhiteUser);
}

// A template because the table and the graph's data both use these eight keys; any record with the
// same member names fits, provided Field can read the member types.
template <typename Rec>
void ReadEight(const base::OrderedJson& j, Rec& r) {
  internal::ExpectObject(j, "indicators");
  Field(j, "create_tasks", r.CreateTasks);
  Field(j, "chat_calls", r.ChatCalls);
  Field(j, "cron_tasks", r.CronTasks);
  Field(j, "deliverables", r.Deliverables);
  Field(j, "model_calls", r.ModelCalls);
  Field(j, "model_tokens", r.ModelTokens);
  Field(j, "skill_calls", r.SkillCalls);
  Field(j, "mcp_calls", r.MCPCalls);
}

// The counterpart of ReadEight, so a key added to one belongs in the other as well.
template <typename Rec>
base::OrderedJson WriteEight(const Rec& r) {
  return {{"create_tasks", r.CreateTasks}, {"chat_calls", r.ChatCalls},
          {"cron_tasks", r.CronTasks},     {"deliverables", r.Deliverables},
          {"model_calls", r.ModelCalls},   {"model_tokens", r.ModelTokens},
          {"skill_calls", r.SkillCalls},   {"mcp_calls", r.MCPCalls}};
}

// Gives decode failures one common prefix, so that callers can tell them from the errors
// ProxyFailed builds when no body arrived.
base::Error ParseFailed(base::Error cause) {
  return base::Wrap(std::move(cause), "parse response failed");
}

}  // namespace

base::OrderedJson ToJson(const UserInfoResult& r) {
  return {{"accountType", r.AccountType},
          {"authorizedPolicies", r.AuthorizedPolicies},
          {"avatar", r.Avatar},
          {"nimbraUserId", r.NimbraUserID},
          {"stovikAuth", r.StovikAuth},
          {"companyName", r.CompanyName},
          {"displayCode", r.DisplayCode},
          {"displayName", r.DisplayName},
          {"domainId", r.DomainID},
          {"email", r.Email},
          {"externalPolicies", r.ExternalPolicies},
          {"firstAgreeTime", r.FirstAgreeTime},
          {"dqeUser", r.DqeUser},
          {"isDomain", r.IsDomain},
          {"isNew", r.IsNew},
          {"isQualified", r.IsQualified},
          {"phone", r.Phone},
          {"profession", r.Profession},
          {"userId", r.UserID},
          {"userType", r.UserType},
          {"whiteModules", r.WhiteModules},
          {"whiteUser", r.WhiteUser}};
}

base::OrderedJson ToJson(const UserInfoResponse& r) {
  return {{"success", r.Success},
          {"log_id", r.LogID},
          {"result", ToJson(r.Result)}};
}

// The graph's eight values sit one level deeper than the table's, under line_graph.data beside
// x_axis, which is the shape DataIndicatorQuery reads.
base::OrderedJson ToJson(const DataIndicatorResult& r) {
  return {{"table_data", WriteEight(r.Table)},
          {"line_graph",
           {{"data", WriteEight(r.Graph.Data)}, {"x_axis", r.Graph.XAxis}}}};
}

base::OrderedJson ToJson(const McpToolConfigResponse& r) {
  // Starting from null keeps two cases apart: without Data the output holds "data": null, while a
  // present but empty map becomes an empty object through the assignment below.
  base::OrderedJson data = nullptr;
  if (r.Data) {
    data = base::OrderedJson::object();
    for (const auto& [k, v] : *r.Data) data[k] = v;
  }
  return {
      {"code", r.Code}, {"message", r.Message}, {"result", {{"data", data}}}};
}

base::Result<UserInfoResponse> GetUserInfo(const base::Context& ctx) {
  auto body = proxy::GetProxyClient()->Post(ctx, kUserInfoPath,
                                            R"({"method":"common/userInfo"})");
  if (!body) return base::Fail(internal::ProxyFailed(std::move(body).error()));
  auto resp = internal::Decode<UserInfoResponse>(
      *body, [](const base::OrderedJson& j, UserInfoResponse& r) {
        internal::ExpectObject(j, "user info answer");
        Field(j, "success", r.Success);
        Field(j, "log_id", r.LogID);
        // Without a result the decode still succeeds and r.Result keeps its initial values, so the
        // success flag below decides the outcome.
        if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
          ReadUserInfo(*it, r.Result);
        }
      });
  if (!resp) return base::Fail(ParseFailed(std::move(resp).error()));
  // The answer's log_id is not carried into this error.
  if (!resp->Success) return base::Fail("api returned success=false");
  return resp;
}

// Makes a full user info request on each call, as nothing is cached here. Errors from GetUserInfo
// pass through unchanged, and an empty id is returned as it is, not treated as a failure.
base::Result<std::string> GetCurrentUserID(const base::Context& ctx) {
  TRY(UserInfoResponse info, GetUserInfo(ctx));
  return std::move(info.Result.NimbraUserID);
}

// Only the envelope of the answer is read, since the caller needs just success or failure. A code
// of 7 with the message "busy", for example, gives "report user data failed, code=7, err=busy".
base::Status ReportUserStsInfo(
    const base::Context& ctx,
    const mods::statistics::types::ReportStatsData& report) {
  const std::string payload =
      base::DumpJson(mods::statistics::types::ToJson(report));
  auto body = proxy::GetProxyClient()->Post(ctx, APIPath(kStsReport), payload);
  if (!body) return base::Fail(internal::ProxyFailed(std::move(body).error()));
  auto env =
      internal::Decode<internal::Envelope>(*body, internal::ReadEnvelope);
  if (!env) return base::Fail(ParseFailed(std::move(env).error()));
  if (env->code != 0) {
    return base::Failf("report user data failed, code={}, err={}", env->code,
                       env->message);
  }
  return {};
}

base::Result<DataIndicatorResult> DataIndicatorQuery(
    const base::Context& ctx, const mods::user::DataQueryRequest& req) {
  // The time bounds are forwarded as received, with no check here that the start precedes the end.
  base::OrderedJson q = {{"user_id", req.UserID},
                         {"device_id", req.DeviceID},
                         {"start_time", req.StartTime},
                         {"end_time", req.EndTime}};
  auto body = proxy::GetProxyClient()->Post(ctx, kIndicatorQueryPath,
                                            base::DumpJson(q));
  if (!body) return base::Fail(internal::ProxyFailed(std::move(body).error()));
  // Holds the envelope and the payload together so that one pass over the body fills both.
  struct Answer {
    internal::Envelope env;
    DataIndicatorResult result;
  };
  auto ans = internal::Decode<Answer>(
      *body, [](const base::OrderedJson& j, Answer& a) {
        internal::ReadEnvelope(j, a.env);
        auto it = j.find("result");
        // An error answer may come without a result. Stopping quietly here keeps the decode
        // successful, so the code and message reach the check below instead of being lost behind a
        // parse failure.
        if (it == j.end() || it->is_null()) return;
        internal::ExpectObject(*it, "indicator result");
        if (auto t = it->find("table_data"); t != it->end() && !t->is_null()) {
          ReadEight(*t, a.result.Table);
        }
        // Table and graph are optional independently of each other, and x_axis is read even when
        // the graph has no data.
        if (auto g = it->find("line_graph"); g != it->end() && !g->is_null()) {
          internal::ExpectObject(*g, "line graph");
          if (auto d = g->find("data"); d != g->end() && !d->is_null()) {
            ReadEight(*d, a.result.Graph.Data);
          }
          Field(*g, "x_axis", a.result.Graph.XAxis);
        }
      });
  if (!ans) return base::Fail(ParseFailed(std::move(ans).error()));
  // Tested before the result is handed out, so values decoded from an answer with a non-zero code
  // are dropped.
  if (ans->env.code != 0) {
    return base::Failf("api returned error, code={}, message={}", ans->env.code,
                       ans->env.message);
  }
  return std::move(ans->result);
}

// Returns the whole answer, code and message included, where DataIndicatorQuery returns only the
// result. On success the code is therefore 0.
base::Result<McpToolConfigResponse> GetMcpToolConfig(const base::Context& ctx) {
  auto body = proxy::GetProxyClient()->Get(ctx, APIPath(kMcpToolConfig));
  if (!body) return base::Fail(internal::ProxyFailed(std::move(body).error()));
  auto ans = internal::Decode<McpToolConfigResponse>(
      *body, [](const base::OrderedJson& j, McpToolConfigResponse& r) {
        internal::ExpectObject(j, "answer");
        Field(j, "code", r.Code);
        Field(j, "message", r.Message);
        auto it = j.find("result");
        // Leaves Data unset, which ToJson later writes as null.
        if (it == j.end() || it->is_null()) return;
        internal::ExpectObject(*it, "MCP tool configuration");
        if (auto d = it->find("data"); d != it->end() && !d->is_null()) {
          internal::ExpectObject(*d, "MCP tool data");
          // Created before the loop so that an empty object yields a present, empty map and not an
          // unset one.
          auto& data = r.Data.emplace();
          // Values are taken over as raw JSON with no check of their type; code that uses an entry
          // has to check it.
          for (auto e = d->begin(); e != d->end(); ++e)
            data[e.key()] = e.value();
        }
      });
  if (!ans) return base::Fail(ParseFailed(std::move(ans).error()));
  if (ans->Code != 0) {
    return base::Failf("api returned error, code={}, message={}", ans->Code,
                       ans->Message);
  }
  return ans;
}

}  // namespace halvorn::clients::cloudconsole
