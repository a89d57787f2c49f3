/*
 * Offers the scheduler's operations as MCP tools over JSON-RPC. Handle decodes a body and answers
 * by method; for tools/call it builds a ToolCall, which checks the name and arguments, decodes
 * them and calls the Scheduler. ToolResult then wraps the value or the error, so a failed tool is
 * still a JSON-RPC result, with isError true, while protocol faults go out through ErrorReply. The
 * list in SchedulerTools is both what tools/list shows and what names are checked against, so a
 * new tool needs an entry there and a branch in Dispatch.
 */
#include "halvorn/scheduler/mcp.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "halvorn/infra/build/build.h"
#include "halvorn/scheduler/json_read.h"

namespace halvorn::scheduler {
namespace {

using base::Json;
using base::OrderedJson;

// These three are the codes JSON-RPC 2.0 reserves for such errors, so clients may act on the
// numbers.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;

// Used when a history call gives no limit, or one below 1.
constexpr int64_t kDefaultHistoryLimit = 20;

constexpr std::string_view kServerName = "orvane-scheduler";
constexpr std::string_view kServerTitle = "Orvane Scheduler";

// Clients receive these texts through tools/list, so they are part of the interface: what they say
// about model and delivery has to stay in step with Create and Update.
constexpr std::string_view kDescCreate =
    "Create a scheduler job. model is optional; omit it to capture and store "
    "the current session model for later runs, and if that cannot be "
    "inferred, store the current rererora default model instead. agent is "
    "also optional; omit it unless the user explicitly requests a specific "
    "agent, and do not ask a follow-up question just to fill that field. "
    "Delivery, channel routing, and webhook are temporarily unsupported for "
    "scheduler jobs, so do not ask follow-up questions about those fields.";
// In Update this is the difference between an absent model, which keeps the stored one, and "",
// which is sent to ResolveToolModel.
constexpr std::string_view kDescUpdate =
    "Update a scheduler job. model is optional; omit it to keep the existing "
    "stored value, or set it to an empty string to recapture and store the "
    "current session model, falling back to the current rererora default "
    "model only if the session model cannot be inferred. agent is also "
    "optional; omit it unless the user explicitly requests a specific agent, "
    "and do not ask a follow-up question just to fill that field. Delivery, "
    "channel routing, and webhook are temporarily unsupported for scheduler "
    "jobs, so do not ask follow-up questions about those fields.";
constexpr std::string_view kDescAgent =
    "Optional agent name to run the scheduled job with, for example "
    "daily-summary. Omit it unless the user explicitly requests a specific "
    "agent; do not ask a follow-up question only to fill this field.";
constexpr std::string_view kDescCron =
    "5-field cron expression: minute hour day-of-month month day-of-week.";
constexpr std::string_view kDescModelCreate =
    "Optional explicit model. Omit it to capture and store the current "
    "session model; if that cannot be inferred, the current rererora default "
    "model is stored instead.";
constexpr std::string_view kDescModelUpdate =
    "Optional explicit model. Use an empty string to recapture and overwrite "
    "the stored model with the current session model; if that cannot be "
    "inferred, the current rererora default model is stored instead.";

constexpr std::string_view kToolCreate = "scheduler_create_job";
constexpr std::string_view kToolList = "scheduler_list_jobs";
constexpr std::string_view kToolGet = "scheduler_get_job";
constexpr std::string_view kToolUpdate = "scheduler_update_job";
constexpr std::string_view kToolDelete = "scheduler_delete_job";
constexpr std::string_view kToolEnable = "scheduler_enable_job";
constexpr std::string_view kToolDisable = "scheduler_disable_job";
constexpr std::string_view kToolTrigger = "scheduler_trigger_job";
constexpr std::string_view kToolHistory = "scheduler_get_history";

// The result is trimmed whichever side it comes from: " ws_1 " gives "ws_1", and a blank first
// argument gives way to the second. Two blanks give an empty string.
std::string FirstNonEmpty(std::string_view a, std::string_view b) {
  std::string t = base::TrimmedUnicodeSpace(a);
  return t.empty() ? base::TrimmedUnicodeSpace(b) : t;
}

// --- tool descriptions ---

OrderedJson Prop(std::string_view type, std::string_view description = {}) {
  OrderedJson p{{"type", type}};
  if (!description.empty()) p["description"] = description;
  return p;
}

OrderedJson ConcurrencyProp() {
  OrderedJson p = Prop("string");
  // A list of plain strings becomes a JSON array; a list of key and value pairs, as used for
  // properties, becomes an object.
  p["enum"] = {"forbid", "allow"};
  return p;
}

OrderedJson RetryProp() {
  OrderedJson p = Prop("object");
  p["properties"] = OrderedJson{{"maxRetries", Prop("integer")},
                                {"maxDelayMs", Prop("integer")}};
  return p;
}

OrderedJson Tool(std::string_view name, std::string_view description,
                 OrderedJson properties,
                 std::vector<std::string_view> required = {}) {
  OrderedJson schema{{"type", "object"}, {"properties", std::move(properties)}};
  // The key is left out when nothing is required, as in the list and history tools.
  if (!required.empty()) schema["required"] = required;
  return OrderedJson{{"name", name},
                     {"description", description},
                     {"inputSchema", std::move(schema)}};
}

OrderedJson JobIDTool(std::string_view name, std::string_view description) {
  return Tool(name, description, {{"jobId", Prop("string")}}, {"jobId"});
}

// Built once, on the first call, and then shared for the life of the program, so the returned
// reference stays valid. Initialisation of a local static is thread-safe, and the list is const
// afterwards.
const OrderedJson& SchedulerTools() {
  static const OrderedJson tools = OrderedJson::array({
      Tool(kToolCreate, kDescCreate,
           {{"workspaceId", Prop("string")},
            {"agent", Prop("string", kDescAgent)},
            {"name", Prop("string")},
            {"cronExpr", Prop("string", kDescCron)},
            {"message", Prop("string")},
            {"model", Prop("string", kDescModelCreate)},
            {"timezone", Prop("string")},
            {"timeoutSecs", Prop("integer")},
            {"enabled", Prop("boolean")},
            {"concurrency", ConcurrencyProp()},
            {"retry", RetryProp()}},
           {"name", "cronExpr", "message"}),
      Tool(kToolList, "List scheduler jobs.",
           {{"workspaceId", Prop("string")}}),
      JobIDTool(kToolGet, "Get a scheduler job by id."),
      Tool(kToolUpdate, kDescUpdate,
           {{"jobId", Prop("string")},
            {"name", Prop("string")},
            {"enabled", Prop("boolean")},
            {"cronExpr", Prop("string", kDescCron)},
            {"timezone", Prop("string")},
            {"agent", Prop("string", kDescAgent)},
            {"message", Prop("string")},
            {"model", Prop("string", kDescModelUpdate)},
            {"timeoutSecs", Prop("integer")},
            {"concurrency", ConcurrencyProp()},
            {"retry", RetryProp()}},
           {"jobId"}),
      JobIDTool(kToolDelete, "Delete a scheduler job."),
      JobIDTool(kToolEnable, "Enable a scheduler job."),
      JobIDTool(kToolDisable, "Disable a scheduler job."),
      JobIDTool(kToolTrigger, "Trigger a scheduler job immediately."),
      Tool(kToolHistory, "Get scheduler execution history.",
           {{"jobId", Prop("string")},
            {"limit", Prop("integer")},
            {"offset", Prop("integer")}}),
  });
  return tools;
}

bool KnownTool(std::string_view name) {
  for (const auto& t : SchedulerTools()) {
    if (t["name"] == name) return true;
  }
  return false;
}

// --- argument records ---

base::Status NeedMcpObject(const Json& j, std::string_view what) {
  if (j.is_object()) return {};
  return base::Failf("{}: want object, got {}", what,
                     base::JsonKindName(j.type()));
}

// A member read only when present and not null, so that "given" (even as
// "" or 0) is told apart from "absent".
template <typename T>
base::Status Optional(const Json& j, std::string_view key,
                      std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Read into a fresh value, so that `out` is set only after the read has succeeded.
  T v{};
  if constexpr (std::is_same_v<T, std::string>) {
    TRY_STATUS(json_read::String(j, key, v));
  } else if constexpr (std::is_same_v<T, bool>) {
    TRY_STATUS(json_read::Bool(j, key, v));
  } else if constexpr (std::is_same_v<T, int64_t>) {
    TRY_STATUS(json_read::Int(j, key, v));
  } else {
    // Any other type needs a FromJson overload; here that is RetryPolicy.
    TRY_STATUS(FromJson(*it, v));
  }
  out = std::move(v);
  return {};
}

// Any value but null counts, even {} or false, so the refusal does not depend on what the delivery
// looks like.
bool HasDelivery(const Json& args) {
  auto it = args.find("delivery");
  return it != args.end() && !it->is_null();
}

// Plain members will do where absent and empty mean the same. Enabled is optional because job
// creation takes an absent value as true, which a plain false would hide.
struct CreateArgs {
  std::string workspace_id, agent, name, cron_expr, message, model, timezone,
      concurrency;
  int64_t timeout_secs = 0;
  std::optional<bool> enabled;
  RetryPolicy retry;
};

base::Status Decode(const Json& j, CreateArgs& a) {
  TRY_STATUS(json_read::String(j, "workspaceId", a.workspace_id));
  TRY_STATUS(json_read::String(j, "agent", a.agent));
  TRY_STATUS(json_read::String(j, "name", a.name));
  TRY_STATUS(json_read::String(j, "cronExpr", a.cron_expr));
  TRY_STATUS(json_read::String(j, "message", a.message));
  TRY_STATUS(json_read::String(j, "model", a.model));
  TRY_STATUS(json_read::String(j, "timezone", a.timezone));
  TRY_STATUS(json_read::Int(j, "timeoutSecs", a.timeout_secs));
  TRY_STATUS(Optional(j, "enabled", a.enabled));
  TRY_STATUS(json_read::String(j, "concurrency", a.concurrency));
  // Goes through an optional to reach RetryPolicy's FromJson; without the key, a.retry keeps its
  // zeros.
  std::optional<RetryPolicy> retry;
  TRY_STATUS(Optional(j, "retry", retry));
  if (retry) a.retry = *retry;
  return {};
}

// Optionals keep "not given" apart from "" and 0: the first leaves the stored field alone, the
// others are passed on as changes. The job id is plain, so a missing one becomes "".
struct UpdateArgs {
  std::string job_id;
  std::optional<std::string> name, cron_expr, timezone, agent, message, model,
      concurrency;
  std::optional<bool> enabled;
  std::optional<int64_t> timeout_secs;
  std::optional<RetryPolicy> retry;
};

base::Status Decode(const Json& j, UpdateArgs& a) {
  TRY_STATUS(json_read::String(j, "jobId", a.job_id));
  TRY_STATUS(Optional(j, "name", a.name));
  TRY_STATUS(Optional(j, "enabled", a.enabled));
  TRY_STATUS(Optional(j, "cronExpr", a.cron_expr));
  TRY_STATUS(Optional(j, "timezone", a.timezone));
  TRY_STATUS(Optional(j, "agent", a.agent));
  TRY_STATUS(Optional(j, "message", a.message));
  TRY_STATUS(Optional(j, "model", a.model));
  TRY_STATUS(Optional(j, "timeoutSecs", a.timeout_secs));
  TRY_STATUS(Optional(j, "concurrency", a.concurrency));
  return Optional(j, "retry", a.retry);
}

// Zero stands for an absent limit or offset; Dispatch then puts the default in place of the limit.
struct HistoryArgs {
  std::string job_id;
  int64_t limit = 0, offset = 0;
};

base::Status Decode(const Json& j, HistoryArgs& a) {
  TRY_STATUS(json_read::String(j, "jobId", a.job_id));
  TRY_STATUS(json_read::Int(j, "limit", a.limit));
  return json_read::Int(j, "offset", a.offset);
}

// --- tool calls ---

OrderedJson Success() { return OrderedJson{{"success", true}}; }

template <typename T>
OrderedJson Items(const std::vector<T>& list) {
  // Starting from array() makes an empty list come out as {"items":[]} and not as null. The list
  // is wrapped because structuredContent in MCP has to be an object.
  OrderedJson items = OrderedJson::array();
  for (const auto& v : list) items.push_back(v);
  return OrderedJson{{"items", std::move(items)}};
}

// Carries out one tools/call. Run fills name_ and args_, and the private methods work from them.
// They are not reset, so a second Run without arguments would see the earlier ones; use a new
// object for each call, as Handle does. The scheduler, context and scope are held by reference and
// must outlive the object.
class ToolCall {
 public:
  ToolCall(Scheduler& s, const base::Context& ctx, const MCPCallScope& scope)
      : s_(s), ctx_(ctx), scope_(scope) {}

  // The tool's shaped value (an object), or its error.
  base::Result<OrderedJson> Run(const Json* params) {
    // A null pointer means the request had no params key. Params sent as null are taken as {}
    // instead and fail further down, for want of a name.
    if (params == nullptr) return base::Fail("tool call params are missing");
    Json empty = Json::object();
    const Json& p = params->is_null() ? empty : *params;
    TRY_STATUS(NeedMcpObject(p, "tool call params"));
    std::string raw_name;
    TRY_STATUS(json_read::String(p, "name", raw_name));
    name_ = base::TrimmedUnicodeSpace(raw_name);
    if (name_.empty()) return base::Fail("tool name is required");
    // Dispatch relies on this check: its last branch takes whatever name is left to be enable or
    // disable, so an unknown name getting through would disable a job.
    if (!KnownTool(name_)) return base::Fail("unknown tool");
    auto it = p.find("arguments");
    // Otherwise args_ keeps its initial empty object, so tools without required arguments can be
    // called with none.
    if (it != p.end() && !it->is_null()) args_ = *it;
    TRY_STATUS(NeedMcpObject(args_, "tool arguments"));
    return Dispatch();
  }

 private:
  base::Result<OrderedJson> Dispatch() {
    if (name_ == kToolList) {
      std::string ws;
      TRY_STATUS(json_read::String(args_, "workspaceId", ws));
      // A workspace named in the arguments wins over the one in the call's scope.
      TRY(auto jobs, s_.ListJobs(FirstNonEmpty(ws, scope_.workspace_id)));
      return Items(jobs);
    }
    if (name_ == kToolCreate) return Create();
    if (name_ == kToolUpdate) return Update();
    if (name_ == kToolHistory) {
      HistoryArgs a;
      TRY_STATUS(Decode(args_, a));
      // An absent limit arrives as 0, so 0 and -5 alike become 20.
      if (a.limit < 1) a.limit = kDefaultHistoryLimit;
      if (a.offset < 0) a.offset = 0;
      TRY(auto page, s_.HistoryPage(a.job_id, a.limit, a.offset));
      return Items(page.records);
    }
    // The remaining tools take only a job id.
    std::string job_id;
    // A missing id is no error here: it stays "" and goes to the scheduler as it is.
    TRY_STATUS(json_read::String(args_, "jobId", job_id));
    if (name_ == kToolGet) {
      TRY(Job job, s_.GetJob(job_id));
      return OrderedJson(job);
    }
    if (name_ == kToolDelete) {
      TRY_STATUS(s_.DeleteJob(job_id));
      return Success();
    }
    if (name_ == kToolTrigger) {
      TRY_STATUS(s_.TriggerJob(job_id));
      return Success();
    }
    // Only enable and disable get this far. Both are an update with just `enabled` given, and the
    // other members stay empty, which leaves those fields of the job as they are.
    UpdateJobInput in;
    in.enabled = name_ == kToolEnable;
    TRY(Job job, s_.UpdateJob(job_id, in));
    return OrderedJson(job);
  }

  // The workspace is passed in because its source differs: Create takes it from the arguments or
  // the scope, Update from the stored job first.
  ToolModelResolveOptions ModelOptions(std::string workspace_id) const {
    return {.workspace_id = std::move(workspace_id),
            .directory = scope_.directory,
            .tool_name = name_,
            .arguments = args_};
  }

  base::Result<OrderedJson> Create() {
    CreateArgs a;
    TRY_STATUS(Decode(args_, a));
    // CreateArgs has no member for a delivery, so without this check one would be dropped in
    // silence. Checking here also refuses the call before a model is resolved or a job is made.
    if (HasDelivery(args_)) return DeliveryRefused();
    std::string ws = FirstNonEmpty(a.workspace_id, scope_.workspace_id);
    // Has to come before ws is moved into the input below. An omitted model reaches the resolver
    // as "".
    TRY(std::string model,
        s_.ResolveToolModel(ctx_, a.model, ModelOptions(ws)));
    CreateJobInput in;
    in.workspace_id = std::move(ws);
    in.agent = std::move(a.agent);
    in.name = std::move(a.name);
    // Stays an optional, so that an absent value still means enabled and is not turned into false.
    in.enabled = a.enabled;
    in.cron_expr = std::move(a.cron_expr);
    in.timezone = std::move(a.timezone);
    in.executor = {.message = std::move(a.message), .model = std::move(model)};
    in.concurrency = std::move(a.concurrency);
    in.retry = a.retry;
    in.timeout_secs = a.timeout_secs;
    TRY(Job job, s_.CreateJob(in));
    return OrderedJson(job);
  }

  base::Result<OrderedJson> Update() {
    UpdateArgs a;
    TRY_STATUS(Decode(args_, a));
    if (HasDelivery(args_)) return DeliveryRefused();
    // The stored job is needed because a given executor replaces message and model together, and
    // its workspace is used to resolve a model. An error from the lookup ends the call before any
    // of that.
    TRY(Job job, s_.GetJob(a.job_id));
    UpdateJobInput in;
    // With neither given, in.executor stays empty and the stored executor is kept.
    if (a.message || a.model) {
      // Starts from the stored pair so that the half not given survives: {"sum up",
      // "openai/gpt-4o"} with message "m" becomes {"m", "openai/gpt-4o"}.
      Executor ex = job.executor;
      if (a.message) ex.message = *a.message;
      // Tests for presence, not for text: "" comes in here as well and asks the resolver for a
      // model.
      if (a.model) {
        TRY(ex.model,
            s_.ResolveToolModel(ctx_, *a.model,
                                ModelOptions(FirstNonEmpty(
                                    job.workspace_id, scope_.workspace_id))));
      }
      in.executor = std::move(ex);
    }
    in.name = std::move(a.name);
    in.enabled = a.enabled;
    in.cron_expr = std::move(a.cron_expr);
    in.timezone = std::move(a.timezone);
    in.agent = std::move(a.agent);
    in.concurrency = std::move(a.concurrency);
    in.retry = a.retry;
    in.timeout_secs = a.timeout_secs;
    TRY(Job updated, s_.UpdateJob(job.id, in));
    return OrderedJson(updated);
  }

  // The return type converts to the Result of either caller, so both can return it directly.
  static std::unexpected<base::Error> DeliveryRefused() {
    return base::Fail("delivery is temporarily unsupported for scheduler MCP");
  }

  Scheduler& s_;
  const base::Context& ctx_;
  const MCPCallScope& scope_;
  std::string name_;
  Json args_ = Json::object();
};

// Shapes both outcomes as an MCP tool result. An error carries only its message as text, without
// structuredContent.
OrderedJson ToolResult(const base::Result<OrderedJson>& value) {
  OrderedJson text_item{{"type", "text"}};
  OrderedJson out;
  if (!value) {
    text_item["text"] = value.error().message();
    out["content"] = OrderedJson::array({std::move(text_item)});
    out["isError"] = true;
    return out;
  }
  // The same value goes out twice, as JSON text and as structuredContent, so any change to its
  // shape has to be made before this point.
  text_item["text"] = base::DumpJsonHTMLSafe(*value, 2);
  out["content"] = OrderedJson::array({std::move(text_item)});
  out["structuredContent"] = *value;
  out["isError"] = false;
  return out;
}

// --- JSON-RPC ---

struct RPCRequest {
  std::string jsonrpc;
  std::optional<OrderedJson> id;  // echoed as sent, key order included
  std::string method;
  // Empty when the key is absent, but holding a JSON null when the request sent one; ToolCall::Run
  // treats the two differently.
  std::optional<Json> params;
};

// Gives nothing for text that is not JSON, for any top-level value but an object (a batch array
// included), and for a jsonrpc or method of the wrong type. Handle answers all of these as a parse
// error without an id.
std::optional<RPCRequest> DecodeRequest(std::string_view body) {
  auto parsed = base::ParseOrderedJson(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RPCRequest r;
  for (auto& [key, value] : parsed->items()) {
    if (key == "id") {
      // An id sent as null is still kept as given, so such a request is not taken for a
      // notification.
      r.id = value;
    } else if (key == "params") {
      // Key order matters only for the echoed id; params are looked up by key, so the unordered
      // form will do.
      r.params = Json(value);
    } else if ((key == "jsonrpc" || key == "method") && !value.is_null()) {
      if (!value.is_string()) return std::nullopt;
      (key == "jsonrpc" ? r.jsonrpc : r.method) = value.get<std::string>();
    }
  }
  return r;
}

// Without an id in the request, the reply has no id key either.
MCPReply Reply(const std::optional<OrderedJson>& id, OrderedJson result) {
  OrderedJson out{{"jsonrpc", "2.0"}};
  if (id) out["id"] = *id;
  out["result"] = std::move(result);
  return {.status = 200, .body = base::DumpJsonHTMLSafe(out)};
}

// The status is 200 here too: the failure is told by the error member in the body.
MCPReply ErrorReply(const std::optional<OrderedJson>& id, int code,
                    std::string_view message) {
  OrderedJson out{{"jsonrpc", "2.0"}};
  if (id) out["id"] = *id;
  out["error"] = OrderedJson{{"code", code}, {"message", message}};
  return {.status = 200, .body = base::DumpJsonHTMLSafe(out)};
}

}  // namespace

// The pointer may be null: Handle then still answers the other methods, and only tools/call
// reports that the scheduler is not ready.
MCPServer::MCPServer(std::shared_ptr<Scheduler> scheduler)
    : scheduler_(std::move(scheduler)) {}

MCPReply MCPServer::Handle(const base::Context& ctx, std::string_view body,
                           const MCPCallScope& scope) const {
  auto req = DecodeRequest(body);
  if (!req) return ErrorReply(std::nullopt, kParseError, "parse error");
  // A missing or null jsonrpc leaves the string empty and is let through; any other text than
  // "2.0" is refused, with the id echoed.
  if (!req->jsonrpc.empty() && req->jsonrpc != "2.0") {
    return ErrorReply(req->id, kInvalidRequest, "invalid request");
  }
  const std::string& m = req->method;
  if (m == "initialize") {
    return Reply(req->id, {{"protocolVersion", kMCPProtocolVersion},
                           {"capabilities", {{"tools", OrderedJson::object()}}},
                           {"serverInfo",
                            {{"name", kServerName},
                             {"title", kServerTitle},
                             {"version", infra::build::Release().Tag}}}});
  }
  if (m == "ping") return Reply(req->id, OrderedJson::object());
  if (m == "tools/list") return Reply(req->id, {{"tools", SchedulerTools()}});
  if (m == "tools/call") {
    // This error stands unless there is a scheduler to run the call.
    base::Result<OrderedJson> value = base::Fail("scheduler is not ready");
    if (scheduler_) {
      ToolCall call(*scheduler_, ctx, scope);
      // The pointer leads into req, which lives until Handle returns and so outlasts the call.
      value = call.Run(req->params ? &*req->params : nullptr);
    }
    return Reply(req->id, ToolResult(value));
  }
  if (m == "notifications/initialized") {
    // A true notification has no id and gets an empty 204. With an id it is a request and must
    // have a result.
    if (!req->id) return {.status = 204, .body = ""};
    return Reply(req->id, OrderedJson::object());
  }
  // A request with no method ends here as well, since its method is "".
  return ErrorReply(req->id, kMethodNotFound, "method not found");
}

// Gets the directory from a header value: trimmed, then unescaped. A value that cannot be
// unescaped is not an error; its trimmed text is returned as it stands.
std::string MCPRequestDirectory(std::string_view header) {
  std::string dir = base::TrimmedUnicodeSpace(header);
  if (dir.empty()) return dir;
  auto unescaped = base::PathUnescape(dir);
  if (!unescaped) return dir;
  // Trimmed again, since unescaping can uncover spaces at either end; the result may be empty.
  return base::TrimmedUnicodeSpace(*unescaped);
}

}  // namespace halvorn::scheduler
