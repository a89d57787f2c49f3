/*
 * Copies query values of the session routes into option records, as written and without trimming.
 * Among them only "limit" is parsed, so it alone can make a binding fail. The session and task
 * lists share bindAgentList and each keep one value of their own beside the agent's record.
 */
#include "halvorn/apis/handler/session/bind.h"

#include <fmt/format.h>

#include "halvorn/clients/rererora/rererora.h"

namespace halvorn::apis::handler::session {

namespace {

// An absent limit leaves `out` as it was, so the agent's options can tell "not given" from
// limit=0.
base::Status bindLimit(const webservice::RequestContext& c,
                       std::optional<int64_t>& out) {
  TRY(auto n, webservice::QueryInt(c, "limit"));
  if (n) out = *n;
  return {};
}

base::Result<model::SessionListOptions> bindAgentList(
    const webservice::RequestContext& c) {
  model::SessionListOptions o;
  o.directory = c.Query("directory");
  o.workspace = c.Query("workspace");
  o.roots = c.Query("roots");
  o.start = c.Query("start");
  o.search = c.Query("search");
  TRY_STATUS(bindLimit(c, o.limit));
  return o;
}

}  // namespace

model::ListOptions BindListOptions(const webservice::RequestContext& c) {
  return {.directory = c.Query("directory"), .workspace = c.Query("workspace")};
}

base::Result<model::SessionMessagesOptions> BindMessagesOptions(
    const webservice::RequestContext& c) {
  model::SessionMessagesOptions o;
  o.directory = c.Query("directory");
  o.workspace = c.Query("workspace");
  TRY_STATUS(bindLimit(c, o.limit));
  return o;
}

base::Result<SessionListOptions> BindSessionListOptions(
    const webservice::RequestContext& c) {
  TRY(auto agent, bindAgentList(c));
  return SessionListOptions{std::move(agent), c.Query("source")};
}

base::Result<TaskListOptions> BindTaskListOptions(
    const webservice::RequestContext& c) {
  TRY(auto agent, bindAgentList(c));
  // "workspaceId" stays outside the agent's options and is distinct from "workspace", which is
  // among them.
  return TaskListOptions{std::move(agent), c.Query("workspaceId")};
}

base::Result<std::string> RequiredParam(const webservice::RequestContext& c,
                                        std::string_view name) {
  // Only an empty value is refused; one made of blanks passes.
  std::string v = c.Param(name);
  if (v.empty()) return base::Failf("{} is required", name);
  return v;
}

// Looked up anew on each call; the caller borrows the pointer and must not delete it.
base::Result<const clients::rererora::Client*> AgentClient() {
  const clients::rererora::Client* c = clients::rererora::RereroraClient();
  if (c == nullptr) return base::Fail("rererora client not initialized");
  return c;
}

}  // namespace halvorn::apis::handler::session
