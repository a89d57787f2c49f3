/*
 * Hands the request body to an MCP server made for this one call and writes its reply straight to
 * the response, as the handler returns no value.
 */
#include "halvorn/apis/handler/scheduler/mcp.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/strings.h"
#include "halvorn/scheduler/mcp.h"
#include "halvorn/scheduler/scheduler.h"

namespace halvorn::apis::handler::scheduler {

namespace sched = halvorn::scheduler;

void SchedulerMCP(webservice::RequestContext& ctx) {
  auto s = sched::Default();
  if (!s) {
    ctx.JSON(503, nlohmann::json{{"error", s.error().message()}});
    return;
  }
  sched::MCPCallScope scope{
      .workspace_id = base::TrimmedUnicodeSpace(ctx.Param("workspaceId")),
      .directory =
          sched::MCPRequestDirectory(ctx.GetHeader("x-rererora-directory"))};
  // An unreadable body is answered like an empty one: a parse error.
  auto body = ctx.ReadBody();
  sched::MCPReply reply =
      sched::MCPServer(std::move(*s))
          .Handle(ctx.Ctx(), body ? *body : std::string_view(), scope);
  // Both headers are set ahead of the branch, so a 204 carries them too; they must precede the
  // head going out.
  ctx.Header("Content-Type", "application/json");
  ctx.Header(sched::kMCPProtocolVersionHeader, sched::kMCPProtocolVersion);
  // A 204 has no body whose writing would send the head, so it is sent explicitly.
  if (reply.status == 204) {
    ctx.Status(204);
    ctx.Writer().WriteHeaderNow();
    return;
  }
  ctx.Data(reply.status, "application/json", reply.body);
}

}  // namespace halvorn::apis::handler::scheduler
