// The agent's typed services other than sessions and the global endpoints.
// Each holds the one shared client; scoped operations take an optional
// directory/workspace scope.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/clients/rererora/client/base_client.h"
#include "halvorn/clients/rererora/model/model.h"

namespace halvorn::clients::rererora::service {

using ClientPtr = std::shared_ptr<const client::BaseClient>;

struct AppService {
  ClientPtr Client;

  base::Result<model::List<model::Agent>> Agents(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
  // Asks the agent to reload its skills; the answer is whatever it sends.
  base::Result<base::Json> SkillRefresh(const base::Context& ctx) const;
};

struct CommandService {
  ClientPtr Client;

  base::Result<model::List<model::Command>> List(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
};

struct ConfigService {
  ClientPtr Client;

  base::Result<model::Config> Get(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
  base::Result<model::Config> Update(
      const base::Context& ctx, const model::Config& config,
      const model::ListOptions* opts = nullptr) const;
};

struct LspService {
  ClientPtr Client;

  base::Result<model::List<model::LspStatus>> Status(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
};

struct ProjectService {
  ClientPtr Client;

  base::Result<model::List<model::Project>> List(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
};

struct OAuthService {
  ClientPtr Client;
};

struct ProviderService {
  ClientPtr Client;
  OAuthService OAuth;

  base::Result<model::ProviderListResponse> List(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
  // Provider id -> its authentication methods.
  base::Result<model::Map<model::List<model::ProviderAuthMethod>>> Auth(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
};

struct McpAuthService {
  ClientPtr Client;
};

struct McpService {
  ClientPtr Client;
  McpAuthService Auth;

  // Any 2xx reply is success; the reply is not read.
  base::Status Reload(const base::Context& ctx) const;
  // MCP server name -> its status.
  base::Result<model::Map<model::McpStatus>> Status(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
};

struct PermissionService {
  ClientPtr Client;

  base::Result<model::List<model::PermissionRequest>> List(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
  base::Result<bool> Reply(const base::Context& ctx,
                           std::string_view request_id,
                           const model::PermissionReplyInput& input,
                           const model::ListOptions* opts = nullptr) const;
};

struct QuestionService {
  ClientPtr Client;

  base::Result<model::List<model::QuestionRequest>> List(
      const base::Context& ctx, const model::ListOptions* opts = nullptr) const;
  base::Result<bool> Reply(const base::Context& ctx,
                           std::string_view request_id,
                           const model::QuestionReplyInput& input,
                           const model::ListOptions* opts = nullptr) const;
  base::Result<bool> Reject(const base::Context& ctx,
                            std::string_view request_id,
                            const model::ListOptions* opts = nullptr) const;
};

// ---- CLI registration

struct CLIRegistrationInput {
  std::string Source;  // "source"
  std::string Action;  // "action"
};

struct CLICloseInput {
  std::string Source;  // "source"
};

struct CLIAuthReloadDataSource {
  std::string Source;     // "source": the CLI application's name
  std::string StovikURL;  // "stovik_url": its stored credential configuration
};

struct CLIAuthReloadInput {
  std::vector<CLIAuthReloadDataSource> DataSource;  // "data_source"
};

// What RegistrationAsync sent and how it went: the request id is returned
// also when the call failed, so progress events can still be matched.
struct CLIRegistration {
  std::string RequestID;
  base::Status Err;
};

// Every call carries a fresh X-Kestov-Request-Id (a random version-4 UUID).
struct CLIService {
  ClientPtr Client;

  CLIRegistration RegistrationAsync(const base::Context& ctx,
                                    const CLIRegistrationInput& input) const;
  base::Status Close(const base::Context& ctx,
                     const CLICloseInput& input) const;
  base::Status AuthReload(const base::Context& ctx,
                          const CLIAuthReloadInput& input) const;
};

// A random version-4 UUID in its 36-character form. Aborts the process when
// the system's random source fails.
std::string NewRequestID();

// ---- Areas Halvorn reaches only through their client.

struct PtyService {
  ClientPtr Client;
};
struct ToolService {
  ClientPtr Client;
};
struct InstanceService {
  ClientPtr Client;
};
struct PathService {
  ClientPtr Client;
};
struct VcsService {
  ClientPtr Client;
};
struct FindService {
  ClientPtr Client;
};
struct FileService {
  ClientPtr Client;
};
struct FormatterService {
  ClientPtr Client;
};
struct TuiControlService {
  ClientPtr Client;
};
struct TuiService {
  ClientPtr Client;
  TuiControlService Control;
};
struct AuthService {
  ClientPtr Client;
};
// The event relays call StreamSSE on its client.
struct EventService {
  ClientPtr Client;
};
struct PartService {
  ClientPtr Client;
};

}  // namespace halvorn::clients::rererora::service
