// Model resolution of scheduled jobs: what a user or the agent wrote as a
// job's model becomes "provider/model" by the agent server's own
// configuration (its providers and models, the enabled and disabled
// provider lists, the default model). A job created by the agent's own tool
// call without a model takes the model of the session that made the call,
// else the agent's default.
//
// Every resolution reads the agent's configuration (or sessions) anew;
// nothing is cached, so resolutions may run at once from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/clients/rererora/model/config.h"
#include "halvorn/clients/rererora/model/message.h"

namespace halvorn::clients::rererora {
struct Client;
}

namespace halvorn::scheduler {

class AgentExecutor;

struct ModelNormalizeOptions {
  // An empty input gives the default model instead of "".
  bool fill_default_if_empty = false;
  // An input that names no resolvable model gives the default model instead
  // of an error.
  bool fallback_to_default = false;
};

// Where a tool call of the scheduler's MCP endpoint came from.
struct ToolModelResolveOptions {
  std::string workspace_id;
  std::string directory;  // the calling agent's directory
  std::string tool_name;  // as called, trimmed
  base::Json arguments = base::Json::object();
};

// Empty text or a model reference passes; anything else fails with
// "executor.model must use provider/model or provider:model".
base::Status ValidateExplicitExecutorModel(std::string_view raw);

// The core operation, against the agent's configuration fetched through
// `agent` (null: only model references are understood).
base::Result<std::string> NormalizeSchedulerModel(
    const base::Context& ctx, const clients::rererora::Client* agent,
    std::string_view raw, ModelNormalizeOptions options);

// The same against a configuration at hand (null: an empty one).
base::Result<std::string> NormalizeSchedulerModelWithConfig(
    const clients::rererora::model::Config* config, std::string_view raw,
    ModelNormalizeOptions options);

// The variants the scheduler uses, over its executor's agent client. They
// fail with "scheduler executor is not ready" without an executor (the
// default model also without an agent client).
//
// A model given explicitly to a tool: no default, no fallback.
base::Result<std::string> NormalizeToolExecutorModel(
    const base::Context& ctx, const AgentExecutor* executor,
    std::string_view raw);
// A stored model at start: falls back to the default.
base::Result<std::string> NormalizePersistedExecutorModel(
    const base::Context& ctx, const AgentExecutor* executor,
    std::string_view raw);
// The agent's default model.
base::Result<std::string> ResolveDefaultExecutorModel(
    const base::Context& ctx, const AgentExecutor* executor);
// The model of a tool call that creates or changes a job: the given one,
// else the calling session's (a failed lookup is logged), else the default.
base::Result<std::string> ResolveToolExecutorModel(
    const base::Context& ctx, const AgentExecutor* executor,
    std::string_view raw, const ToolModelResolveOptions& options);

// The model of the recent session holding this very tool call ("" when no
// session holds it, or the one that does names no model).
base::Result<std::string> ResolveToolSessionModel(
    const base::Context& ctx, const clients::rererora::Client* agent,
    const ToolModelResolveOptions& options);

// The model of the newest assistant message among `messages` that holds the
// tool call (else of the user message it answers); nullopt when none holds
// it.
std::optional<std::string> SessionModelFromToolCallMessages(
    const std::vector<clients::rererora::model::MessageWithParts>& messages,
    std::string_view tool_name, const base::Json& arguments);

}  // namespace halvorn::scheduler
