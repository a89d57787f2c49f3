// Agent wire model: projects, agents, commands, providers and the agent's
// configuration document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "halvorn/clients/rererora/model/message.h"
#include "halvorn/clients/rererora/model/session.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::model {

// ---------------------------------------------------------------------------
// Projects, agents and commands

struct ProjectIcon {
  std::string url;            // omit
  std::string override_icon;  // "override", omit
  std::string color;          // omit
};

struct ProjectCommands {
  std::string start;  // omit
};

struct ProjectTime {
  double created = 0;
  double updated = 0;                 // omit
  std::optional<double> initialized;  // omit
};

struct Project {
  std::string id;
  std::string worktree;
  std::string vcs_dir;                      // "vcsDir", omit
  std::string vcs;                          // omit
  std::string name;                         // omit
  std::optional<ProjectIcon> icon;          // omit
  std::optional<ProjectCommands> commands;  // omit
  ProjectTime time;
  List<std::string> sandboxes;  // omit
};

struct Agent {
  std::string name;
  std::string description;  // omit
  std::string mode;
  std::optional<bool> native;         // omit
  std::optional<bool> hidden;         // omit
  bool built_in = false;              // "builtIn", omit
  std::optional<double> top_p;        // "topP", omit
  std::optional<double> temperature;  // omit
  std::string color;                  // omit
  List<PermissionRule> permission;    // omit
  std::optional<ModelRef> model;      // omit
  std::string variant;                // omit
  std::string prompt;                 // omit
  Map<bool> tools;                    // omit
  Map<Any> options;                   // omit
  std::optional<int64_t> steps;       // omit
  std::optional<int64_t> max_steps;   // "maxSteps", omit
};

struct Command {
  std::string name;
  std::string description;      // omit
  std::string agent;            // omit
  std::string model;            // omit
  std::string source;           // omit
  std::string template_text;    // "template"
  std::optional<bool> subtask;  // omit
  List<std::string> hints;      // omit
};

// ---------------------------------------------------------------------------
// Providers

struct ProviderListModelCostTier {
  double input = 0;
  double output = 0;
  double cache_read = 0;   // omit
  double cache_write = 0;  // omit
};

struct ProviderListModelCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;                                       // omit
  double cache_write = 0;                                      // omit
  std::optional<ProviderListModelCostTier> context_over_200k;  // omit
};

struct ProviderListModelLimit {
  int64_t context = 0;
  int64_t input = 0;  // omit
  int64_t output = 0;
};

struct ProviderListModelModalities {
  List<std::string> input;
  List<std::string> output;
};

struct ProviderListModelProvider {
  std::string npm;  // omit
  std::string api;  // omit
};

struct ProviderListModel {
  std::string id;
  std::string name;
  std::string family;  // omit
  std::string release_date;
  bool attachment = false;
  bool reasoning = false;
  bool temperature = false;
  bool tool_call = false;
  Any interleaved;                            // omit
  std::optional<ProviderListModelCost> cost;  // omit
  ProviderListModelLimit limit;
  std::optional<ProviderListModelModalities> modalities;  // omit
  std::optional<bool> experimental;                       // omit
  std::string status;                                     // omit
  Map<Any> options;                                       // null when unset
  Map<std::string> headers;                               // omit
  std::optional<ProviderListModelProvider> provider;      // omit
  Map<Map<Any>> variants;                                 // omit
};

struct ProviderListProvider {
  std::string api;  // omit
  std::string name;
  List<std::string> env;
  std::string id;
  std::string npm;  // omit
  Map<ProviderListModel> models;
};

struct ProviderListResponse {
  List<ProviderListProvider> all;
  Map<std::string> defaults;  // "default"
  List<std::string> connected;
};

struct ProviderAuthMethod {
  std::string type;
  std::string label;
};

// ---------------------------------------------------------------------------
// The agent's configuration document. A typed view: keys it does not list are
// dropped on the way through, while its raw members come back byte for byte.

struct ServerConfig {
  std::optional<int64_t> port;  // omit
  std::string hostname;         // omit
  std::optional<bool> mdns;     // omit
  std::string mdns_domain;      // "mdnsDomain", omit
  std::optional<bool> cors;     // omit
};

struct SkillConfig {
  List<std::string> paths;  // omit
  List<std::string> urls;   // omit
};

struct WatcherConfig {
  List<std::string> ignore;  // omit
};

struct AgentConfig {
  std::string model;                  // omit
  std::string variant;                // omit
  std::optional<double> temperature;  // omit
  std::optional<double> top_p;        // omit
  std::string prompt;                 // omit
  Map<bool> tools;                    // omit
  std::optional<bool> disable;        // omit
  std::string description;            // omit
  std::string mode;                   // omit
  std::optional<bool> hidden;         // omit
  Map<Any> options;                   // omit
  std::string color;                  // omit
  std::optional<int64_t> steps;       // omit
  std::optional<int64_t> max_steps;   // "maxSteps", omit
  RawJson permission;                 // omit
};

struct ModelLimit {
  int64_t context = 0;
  int64_t input = 0;  // omit
  int64_t output = 0;
};

struct ProviderConfigModelCostTier {
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;   // omit
  std::optional<double> cache_write;  // omit
};

struct ProviderConfigModelCost {
  double input = 0;
  double output = 0;
  std::optional<double> cache_read;                              // omit
  std::optional<double> cache_write;                             // omit
  std::optional<ProviderConfigModelCostTier> context_over_200k;  // omit
};

struct ProviderConfigModelModalities {
  List<std::string> input;   // omit
  List<std::string> output;  // omit
};

struct ProviderConfigModelProvider {
  std::string npm;
};

struct ProviderConfigModel {
  std::string id;                                           // omit
  std::string name;                                         // omit
  std::string release_date;                                 // omit
  std::optional<bool> attachment;                           // omit
  std::optional<bool> reasoning;                            // omit
  std::optional<bool> temperature;                          // omit
  std::optional<bool> tool_call;                            // omit
  std::optional<ProviderConfigModelCost> cost;              // omit
  std::optional<ModelLimit> limit;                          // omit
  std::optional<ProviderConfigModelModalities> modalities;  // omit
  std::optional<bool> experimental;                         // omit
  std::string status;                                       // omit
  Map<Any> options;                                         // omit
  Map<std::string> headers;                                 // omit
  std::optional<ProviderConfigModelProvider> provider;      // omit
};

struct ProviderConfigOptions {
  std::string api_key;                // "apiKey", omit
  std::string base_url;               // "baseURL", omit
  std::string enterprise_url;         // "enterpriseUrl", omit
  std::optional<bool> set_cache_key;  // "setCacheKey", omit
  Any timeout;                        // omit
};

struct ProviderConfig {
  std::string api;                               // omit
  std::string name;                              // omit
  List<std::string> env;                         // omit
  std::string id;                                // omit
  std::string npm;                               // omit
  Map<ProviderConfigModel> models;               // omit
  List<std::string> whitelist;                   // omit
  List<std::string> blacklist;                   // omit
  std::optional<ProviderConfigOptions> options;  // omit
};

struct EnterpriseConfig {
  std::string url;  // omit
};

struct CompactionConfig {
  std::optional<bool> enabled;  // omit
};

struct HookEntry {
  List<std::string> command;
  Map<std::string> environment;  // omit
};

struct HookConfig {
  Map<List<HookEntry>> file_edited;   // omit
  List<HookEntry> session_completed;  // omit
};

struct ExperimentalConfig {
  std::optional<HookConfig> hook;             // omit
  std::optional<int64_t> chat_max_retries;    // "chatMaxRetries", omit
  std::optional<bool> disable_paste_summary;  // omit
  std::optional<bool> batch_tool;             // omit
  std::optional<bool> open_telemetry;         // "openTelemetry", omit
  List<std::string> primary_tools;            // omit
};

struct Config {
  std::string schema;                              // "$schema", omit
  std::string log_level;                           // "logLevel", omit
  std::optional<ServerConfig> server;              // omit
  std::string theme;                               // omit
  RawJson keybinds;                                // omit
  Map<RawJson> command;                            // omit
  std::optional<SkillConfig> skills;               // omit
  std::optional<WatcherConfig> watcher;            // omit
  List<std::string> plugin;                        // omit
  std::optional<bool> snapshot;                    // omit
  std::string share;                               // omit
  Any autoupdate;                                  // omit
  List<std::string> disabled_providers;            // omit
  List<std::string> enabled_providers;             // omit
  std::string model;                               // omit
  std::string small_model;                         // omit
  std::string default_agent;                       // omit
  std::string username;                            // omit
  Map<std::optional<AgentConfig>> mode;            // omit
  Map<std::optional<AgentConfig>> agent;           // omit
  Map<std::optional<ProviderConfig>> provider;     // omit
  Map<RawJson> mcp;                                // omit
  RawJson formatter;                               // omit
  RawJson lsp;                                     // omit
  List<std::string> instructions;                  // omit
  std::string layout;                              // omit
  RawJson permission;                              // omit
  Map<bool> tools;                                 // omit
  std::optional<EnterpriseConfig> enterprise;      // omit
  std::optional<CompactionConfig> compaction;      // omit
  std::optional<ExperimentalConfig> experimental;  // omit
};

MODEL_DECLARE_CODEC(ProjectIcon)
MODEL_DECLARE_CODEC(ProjectCommands)
MODEL_DECLARE_CODEC(ProjectTime)
MODEL_DECLARE_CODEC(Project)
MODEL_DECLARE_CODEC(Agent)
MODEL_DECLARE_CODEC(Command)
MODEL_DECLARE_CODEC(ProviderListModelCostTier)
MODEL_DECLARE_CODEC(ProviderListModelCost)
MODEL_DECLARE_CODEC(ProviderListModelLimit)
MODEL_DECLARE_CODEC(ProviderListModelModalities)
MODEL_DECLARE_CODEC(ProviderListModelProvider)
MODEL_DECLARE_CODEC(ProviderListModel)
MODEL_DECLARE_CODEC(ProviderListProvider)
MODEL_DECLARE_CODEC(ProviderListResponse)
MODEL_DECLARE_CODEC(ProviderAuthMethod)
MODEL_DECLARE_CODEC(ServerConfig)
MODEL_DECLARE_CODEC(SkillConfig)
MODEL_DECLARE_CODEC(WatcherConfig)
MODEL_DECLARE_CODEC(AgentConfig)
MODEL_DECLARE_CODEC(ModelLimit)
MODEL_DECLARE_CODEC(ProviderConfigModelCostTier)
MODEL_DECLARE_CODEC(ProviderConfigModelCost)
MODEL_DECLARE_CODEC(ProviderConfigModelModalities)
MODEL_DECLARE_CODEC(ProviderConfigModelProvider)
MODEL_DECLARE_CODEC(ProviderConfigModel)
MODEL_DECLARE_CODEC(ProviderConfigOptions)
MODEL_DECLARE_CODEC(ProviderConfig)
MODEL_DECLARE_CODEC(EnterpriseConfig)
MODEL_DECLARE_CODEC(CompactionConfig)
MODEL_DECLARE_CODEC(HookEntry)
MODEL_DECLARE_CODEC(HookConfig)
MODEL_DECLARE_CODEC(ExperimentalConfig)
MODEL_DECLARE_CODEC(Config)

}  // namespace halvorn::clients::rererora::model
