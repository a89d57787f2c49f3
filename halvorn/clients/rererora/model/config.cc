#include "halvorn/clients/rererora/model/config.h"

#include "halvorn/clients/rererora/model/record_codec.h"

namespace halvorn::clients::rererora::model {

// ---------------------------------------------------------------------------
// Projects, agents and commands

MODEL_RECORD(ProjectIcon, O("url", &ProjectIcon::url),
             O("override", &ProjectIcon::override_icon),
             O("color", &ProjectIcon::color))

MODEL_RECORD(ProjectCommands, O("start", &ProjectCommands::start))

MODEL_RECORD(ProjectTime, F("created", &ProjectTime::created),
             O("updated", &ProjectTime::updated),
             O("initialized", &ProjectTime::initialized))

MODEL_RECORD(Project, F("id", &Project::id), F("worktree", &Project::worktree),
             O("vcsDir", &Project::vcs_dir), O("vcs", &Project::vcs),
             O("name", &Project::name), O("icon", &Project::icon),
             O("commands", &Project::commands), F("time", &Project::time),
             O("sandboxes", &Project::sandboxes))

MODEL_RECORD(Agent, F("name", &Agent::name),
             O("description", &Agent::description), F("mode", &Agent::mode),
             O("native", &Agent::native), O("hidden", &Agent::hidden),
             O("builtIn", &Agent::built_in), O("topP", &Agent::top_p),
             O("temperature", &Agent::temperature), O("color", &Agent::color),
             O("permission", &Agent::permission), O("model", &Agent::model),
             O("variant", &Agent::variant), O("prompt", &Agent::prompt),
             O("tools", &Agent::tools), O("options", &Agent::options),
             O("steps", &Agent::steps), O("maxSteps", &Agent::max_steps))

MODEL_RECORD(Command, F("name", &Command::name),
             O("description", &Command::description),
             O("agent", &Command::agent), O("model", &Command::model),
             O("source", &Command::source),
             F("template", &Command::template_text),
             O("subtask", &Command::subtask), O("hints", &Command::hints))

// ---------------------------------------------------------------------------
// Providers

MODEL_RECORD(ProviderListModelCostTier,
             F("input", &ProviderListModelCostTier::input),
             F("output", &ProviderListModelCostTier::output),
             O("cache_read", &ProviderListModelCostTier::cache_read),
             O("cache_write", &ProviderListModelCostTier::cache_write))

MODEL_RECORD(ProviderListModelCost, F("input", &ProviderListModelCost::input),
             F("output", &ProviderListModelCost::output),
             O("cache_read", &ProviderListModelCost::cache_read),
             O("cache_write", &ProviderListModelCost::cache_write),
             O("context_over_200k", &ProviderListModelCost::context_over_200k))

MODEL_RECORD(ProviderListModelLimit,
             F("context", &ProviderListModelLimit::context),
             O("input", &ProviderListModelLimit::input),
             F("output", &ProviderListModelLimit::output))

MODEL_RECORD(ProviderListModelModalities,
             F("input", &ProviderListModelModalities::input),
             F("output", &ProviderListModelModalities::output))

MODEL_RECORD(ProviderListModelProvider,
             O("npm", &ProviderListModelProvider::npm),
             O("api", &ProviderListModelProvider::api))

MODEL_RECORD(ProviderListModel, F("id", &ProviderListModel::id),
             F("name", &ProviderListModel::name),
             O("family", &ProviderListModel::family),
             F("release_date", &ProviderListModel::release_date),
             F("attachment", &ProviderListModel::attachment),
             F("reasoning", &ProviderListModel::reasoning),
             F("temperature", &ProviderListModel::temperature),
             F("tool_call", &ProviderListModel::tool_call),
             O("interleaved", &ProviderListModel::interleaved),
             O("cost", &ProviderListModel::cost),
             F("limit", &ProviderListModel::limit),
             O("modalities", &ProviderListModel::modalities),
             O("experimental", &ProviderListModel::experimental),
             O("status", &ProviderListModel::status),
             F("options", &ProviderListModel::options),
             O("headers", &ProviderListModel::headers),
             O("provider", &ProviderListModel::provider),
             O("variants", &ProviderListModel::variants))

MODEL_RECORD(ProviderListProvider, O("api", &ProviderListProvider::api),
             F("name", &ProviderListProvider::name),
             F("env", &ProviderListProvider::env),
             F("id", &ProviderListProvider::id),
             O("npm", &ProviderListProvider::npm),
             F("models", &ProviderListProvider::models))

MODEL_RECORD(ProviderListResponse, F("all", &ProviderListResponse::all),
             F("default", &ProviderListResponse::defaults),
             F("connected", &ProviderListResponse::connected))

MODEL_RECORD(ProviderAuthMethod, F("type", &ProviderAuthMethod::type),
             F("label", &ProviderAuthMethod::label))

// ---------------------------------------------------------------------------
// Configuration document

MODEL_RECORD(ServerConfig, O("port", &ServerConfig::port),
             O("hostname", &ServerConfig::hostname),
             O("mdns", &ServerConfig::mdns),
             O("mdnsDomain", &ServerConfig::mdns_domain),
             O("cors", &ServerConfig::cors))

MODEL_RECORD(SkillConfig, O("paths", &SkillConfig::paths),
             O("urls", &SkillConfig::urls))

MODEL_RECORD(WatcherConfig, O("ignore", &WatcherConfig::ignore))

MODEL_RECORD(AgentConfig, O("model", &AgentConfig::model),
             O("variant", &AgentConfig::variant),
             O("temperature", &AgentConfig::temperature),
             O("top_p", &AgentConfig::top_p), O("prompt", &AgentConfig::prompt),
             O("tools", &AgentConfig::tools),
             O("disable", &AgentConfig::disable),
             O("description", &AgentConfig::description),
             O("mode", &AgentConfig::mode), O("hidden", &AgentConfig::hidden),
             O("options", &AgentConfig::options),
             O("color", &AgentConfig::color), O("steps", &AgentConfig::steps),
             O("maxSteps", &AgentConfig::max_steps),
             O("permission", &AgentConfig::permission))

MODEL_RECORD(ModelLimit, F("context", &ModelLimit::context),
             O("input", &ModelLimit::input), F("output", &ModelLimit::output))

MODEL_RECORD(ProviderConfigModelCostTier,
             F("input", &ProviderConfigModelCostTier::input),
             F("output", &ProviderConfigModelCostTier::output),
             O("cache_read", &ProviderConfigModelCostTier::cache_read),
             O("cache_write", &ProviderConfigModelCostTier::cache_write))

MODEL_RECORD(ProviderConfigModelCost,
             F("input", &ProviderConfigModelCost::input),
             F("output", &ProviderConfigModelCost::output),
             O("cache_read", &ProviderConfigModelCost::cache_read),
             O("cache_write", &ProviderConfigModelCost::cache_write),
             O("context_over_200k",
               &ProviderConfigModelCost::context_over_200k))

MODEL_RECORD(ProviderConfigModelModalities,
             O("input", &ProviderConfigModelModalities::input),
             O("output", &ProviderConfigModelModalities::output))

MODEL_RECORD(ProviderConfigModelProvider,
             F("npm", &ProviderConfigModelProvider::npm))

MODEL_RECORD(ProviderConfigModel, O("id", &ProviderConfigModel::id),
             O("name", &ProviderConfigModel::name),
             O("release_date", &ProviderConfigModel::release_date),
             O("attachment", &ProviderConfigModel::attachment),
             O("reasoning", &ProviderConfigModel::reasoning),
             O("temperature", &ProviderConfigModel::temperature),
             O("tool_call", &ProviderConfigModel::tool_call),
             O("cost", &ProviderConfigModel::cost),
             O("limit", &ProviderConfigModel::limit),
             O("modalities", &ProviderConfigModel::modalities),
             O("experimental", &ProviderConfigModel::experimental),
             O("status", &ProviderConfigModel::status),
             O("options", &ProviderConfigModel::options),
             O("headers", &ProviderConfigModel::headers),
             O("provider", &ProviderConfigModel::provider))

MODEL_RECORD(ProviderConfigOptions,
             O("apiKey", &ProviderConfigOptions::api_key),
             O("baseURL", &ProviderConfigOptions::base_url),
             O("enterpriseUrl", &ProviderConfigOptions::enterprise_url),
             O("setCacheKey", &ProviderConfigOptions::set_cache_key),
             O("timeout", &ProviderConfigOptions::timeout))

MODEL_RECORD(ProviderConfig, O("api", &ProviderConfig::api),
             O("name", &ProviderConfig::name), O("env", &ProviderConfig::env),
             O("id", &ProviderConfig::id), O("npm", &ProviderConfig::npm),
             O("models", &ProviderConfig::models),
             O("whitelist", &ProviderConfig::whitelist),
             O("blacklist", &ProviderConfig::blacklist),
             O("options", &ProviderConfig::options))

MODEL_RECORD(EnterpriseConfig, O("url", &EnterpriseConfig::url))

MODEL_RECORD(CompactionConfig, O("enabled", &CompactionConfig::enabled))

MODEL_RECORD(HookEntry, F("command", &HookEntry::command),
             O("environment", &HookEntry::environment))

MODEL_RECORD(HookConfig, O("file_edited", &HookConfig::file_edited),
             O("session_completed", &HookConfig::session_completed))

MODEL_RECORD(ExperimentalConfig, O("hook", &ExperimentalConfig::hook),
             O("chatMaxRetries", &ExperimentalConfig::chat_max_retries),
             O("disable_paste_summary",
               &ExperimentalConfig::disable_paste_summary),
             O("batch_tool", &ExperimentalConfig::batch_tool),
             O("openTelemetry", &ExperimentalConfig::open_telemetry),
             O("primary_tools", &ExperimentalConfig::primary_tools))

MODEL_RECORD(Config, O("$schema", &Config::schema),
             O("logLevel", &Config::log_level), O("server", &Config::server),
             O("theme", &Config::theme), O("keybinds", &Config::keybinds),
             O("command", &Config::command), O("skills", &Config::skills),
             O("watcher", &Config::watcher), O("plugin", &Config::plugin),
             O("snapshot", &Config::snapshot), O("share", &Config::share),
             O("autoupdate", &Config::autoupdate),
             O("disabled_providers", &Config::disabled_providers),
             O("enabled_providers", &Config::enabled_providers),
             O("model", &Config::model), O("small_model", &Config::small_model),
             O("default_agent", &Config::default_agent),
             O("username", &Config::username), O("mode", &Config::mode),
             O("agent", &Config::agent), O("provider", &Config::provider),
             O("mcp", &Config::mcp), O("formatter", &Config::formatter),
             O("lsp", &Config::lsp), O("instructions", &Config::instructions),
             O("layout", &Config::layout), O("permission", &Config::permission),
             O("tools", &Config::tools), O("enterprise", &Config::enterprise),
             O("compaction", &Config::compaction),
             O("experimental", &Config::experimental))

}  // namespace halvorn::clients::rererora::model
