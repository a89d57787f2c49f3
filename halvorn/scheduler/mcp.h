// The scheduler's job operations offered to the agent as a Model Context
// Protocol server: JSON-RPC 2.0, one request per HTTP POST, nothing kept
// between requests. Transport-free: the route handler passes the body and
// the caller's scope in, and writes the reply (with the two headers below on
// every reply).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "halvorn/scheduler/scheduler.h"

namespace halvorn::scheduler {

inline constexpr std::string_view kMCPProtocolVersion = "2025-11-25";
inline constexpr std::string_view kMCPProtocolVersionHeader =
    "MCP-Protocol-Version";

// Where a request came from.
struct MCPCallScope {
  std::string workspace_id;  // of the route's workspace prefix, else ""
  std::string directory;     // the calling agent's directory
};

struct MCPReply {
  int status = 200;  // 200, or 204 with an empty body
  std::string body;  // JSON
};

class MCPServer {
 public:
  explicit MCPServer(std::shared_ptr<Scheduler> scheduler);

  // Serves one JSON-RPC request; protocol errors are JSON-RPC errors, tool
  // failures tool results with isError set.
  MCPReply Handle(const base::Context& ctx, std::string_view body,
                  const MCPCallScope& scope) const;

 private:
  std::shared_ptr<Scheduler> scheduler_;
};

// The directory a caller names in its header: trimmed, then path-unescaped
// and trimmed again (the trimmed raw value when it does not unescape).
std::string MCPRequestDirectory(std::string_view header);

}  // namespace halvorn::scheduler
