/*
 * Decides which "provider/model" text a scheduled job runs with. A full reference is accepted as
 * written, without asking whether the agent offers it; a bare model id is looked up in a catalog
 * built from the agent's configuration. A tool call that names no model takes the one of the
 * recent session that made the same call, recognised by tool name and arguments in its messages,
 * and otherwise the configured default. No state is kept here, so the catalog is rebuilt for each
 * resolve that uses it.
 */
#include "halvorn/scheduler/model_resolve.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/strings.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/scheduler/executor.h"
#include "halvorn/scheduler/model_ref.h"

namespace halvorn::scheduler {
namespace {

namespace model = clients::rererora::model;

// Bounds the session search: one listing plus one message request per listed session, so 21
// requests at most if the agent honours the limit.
constexpr int64_t kRecentSessions = 20;
constexpr int64_t kRecentMessages = 8;

base::Error NotReady() {
  return base::Error("scheduler executor is not ready");
}

base::Error BadReference() {
  return base::Error(
      "executor.model must use provider/model or provider:model");
}

// What the agent's configuration offers.
struct Catalog {
  // Model id -> "provider/model" references offering it, ascending.
  std::map<std::string, std::vector<std::string>> by_model_id;
  // May name a provider or model that by_model_id lacks, since a default written as a full
  // reference is taken as it stands.
  std::string default_ref;  // "" when none

  // A bare model id: the default when it is that model, else the one
  // provider offering it; nullopt when none or several do.
  std::optional<std::string> ResolveBare(std::string_view raw) const {
    std::string id = base::TrimmedUnicodeSpace(raw);
    if (id.empty()) return std::nullopt;
    // The default is tried first because it settles an otherwise ambiguous id: if a and b both
    // offer x, "x" gives a/x when that is the default and nothing when the default is another
    // model.
    if (!default_ref.empty()) {
      size_t slash = default_ref.find('/');
      if (slash != std::string::npos && default_ref.substr(slash + 1) == id) {
        return default_ref;
      }
    }
    auto it = by_model_id.find(id);
    if (it != by_model_id.end() && it->second.size() == 1) {
      return it->second.front();
    }
    return std::nullopt;
  }
};

// Blank entries are dropped, so an enabled list made up of blanks counts as empty and restricts
// nothing.
std::set<std::string> MakeStringSet(const std::vector<std::string>& items) {
  std::set<std::string> out;
  for (const auto& s : items) {
    std::string t = base::TrimmedUnicodeSpace(s);
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

// A null configuration gives an empty catalog, in which no bare id resolves and there is no
// default.
Catalog BuildCatalog(const model::Config* config) {
  Catalog c;
  if (!config) return c;
  std::set<std::string> enabled = MakeStringSet(config->enabled_providers);
  std::set<std::string> disabled = MakeStringSet(config->disabled_providers);
  std::set<std::string> providers;  // ascending byte order
  for (const auto& [id, _] : config->provider) {
    std::string t = base::TrimmedUnicodeSpace(id);
    if (!t.empty()) providers.insert(std::move(t));
  }
  for (const std::string& provider : providers) {
    // An empty enabled list lets every provider through. The disabled list is applied afterwards
    // and wins over it.
    if (!enabled.empty() && !enabled.contains(provider)) continue;
    if (disabled.contains(provider)) continue;
    auto it = config->provider.find(provider);
    if (it == config->provider.end() || !it->second) continue;
    // A set, so that two ids equal after trimming add one reference. Two would make the model look
    // ambiguous to ResolveBare.
    std::set<std::string> models;
    for (const auto& [id, _] : it->second->models) {
      std::string t = base::TrimmedUnicodeSpace(id);
      if (!t.empty()) models.insert(std::move(t));
    }
    for (const std::string& m : models) {
      c.by_model_id[m].push_back(provider + "/" + m);
    }
  }
  // Provider order is not reference order: "a" sorts before "a-b", but "a-b/x" sorts before "a/x"
  // because '-' precedes '/'. The front element can become the default below, so this sort affects
  // the result.
  for (auto& [_, refs] : c.by_model_id) std::sort(refs.begin(), refs.end());

  std::string def = base::TrimmedUnicodeSpace(config->model);
  if (def.empty()) return c;
  if (auto ref = SplitModelRef(def)) {
    c.default_ref = CanonicalModelRef(*ref);
  } else if (auto it = c.by_model_id.find(def);
             it != c.by_model_id.end() && !it->second.empty()) {
    // For a bare default offered by several providers the first reference is taken, where
    // ResolveBare would refuse. A bare default that nobody offers leaves default_ref empty.
    c.default_ref = it->second.front();
  }
  return c;
}

// Numbers compare as doubles (as the agent's records hold them), objects by
// key regardless of order, arrays element by element.
bool SameJson(const base::Json& a, const base::Json& b) {
  // 5 and 5.0 are equal this way. Integers beyond 2^53 can lose digits in the conversion, so two
  // different ones may also compare equal.
  if (a.is_number() && b.is_number()) {
    return a.get<double>() == b.get<double>();
  }
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of a in b is enough; b cannot then hold an extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameJson(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameJson(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool ToolNameMatches(std::string_view part_name, std::string_view called) {
  std::string_view p = base::TrimUnicodeSpace(part_name);
  std::string_view c = base::TrimUnicodeSpace(called);
  // An empty name is a suffix of any text and would match every tool, hence this check. The suffix
  // rule lets a recorded "x_scheduler_get_job" match a called "scheduler_get_job", but not the
  // reverse.
  if (p.empty() || c.empty()) return false;
  return p == c || p.ends_with(c);
}

// The pointer refers into the given state and is valid only as long as that is. Null means the
// state is none of the four kinds.
const model::Map<model::Any>* ToolInput(const model::ToolState& state) {
  if (auto* s = state.get<model::ToolStatePending>()) return &s->input;
  if (auto* s = state.get<model::ToolStateRunning>()) return &s->input;
  if (auto* s = state.get<model::ToolStateCompleted>()) return &s->input;
  if (auto* s = state.get<model::ToolStateError>()) return &s->input;
  return nullptr;
}

bool ToolPartMatches(const model::ToolPart& part, std::string_view tool_name,
                     const base::Json& arguments) {
  if (!ToolNameMatches(part.tool, tool_name)) return false;
  const model::Map<model::Any>* input = ToolInput(part.state);
  if (!input) return false;
  // Arguments that are not an object, such as null, count as none and match an empty input.
  bool args_empty = !arguments.is_object() || arguments.empty();
  if (input->empty() && args_empty) return true;
  return SameJson(model::ToJson(*input),
                  arguments.is_object() ? arguments : base::Json::object());
}

bool AssistantMatches(const model::MessageWithParts& m,
                      std::string_view tool_name, const base::Json& arguments) {
  for (const model::Part& p : m.parts) {
    const auto* tool = p.get<model::ToolPart>();
    if (tool && ToolPartMatches(*tool, tool_name, arguments)) return true;
  }
  return false;
}

}  // namespace

// Needs no agent, so it judges the form only: "openai:gpt-4o" passes, the bare "gpt-4o" fails, and
// blank text passes as not given.
base::Status ValidateExplicitExecutorModel(std::string_view raw) {
  std::string_view t = base::TrimUnicodeSpace(raw);
  if (t.empty() || SplitModelRef(t)) return {};
  return base::Fail(BadReference());
}

base::Result<std::string> NormalizeSchedulerModelWithConfig(
    const model::Config* config, std::string_view raw,
    ModelNormalizeOptions options) {
  Catalog catalog = BuildCatalog(config);
  std::string text = base::TrimmedUnicodeSpace(raw);
  // From strictest to loosest: full reference, bare id, then the default if allowed. With default
  // a/x and an unknown "zzz", fallback_to_default gives a/x; without it the call fails.
  if (!text.empty()) {
    if (auto ref = SplitModelRef(text)) return CanonicalModelRef(*ref);
    if (auto hit = catalog.ResolveBare(text)) return *hit;
    if (options.fallback_to_default && !catalog.default_ref.empty()) {
      return catalog.default_ref;
    }
    return base::Failf(
        "executor.model {} cannot be resolved from current default or "
        "available models",
        base::QuoteText(text));
  }
  if (!options.fill_default_if_empty) return std::string();
  if (!catalog.default_ref.empty()) return catalog.default_ref;
  return base::Fail("no default model is configured");
}

base::Result<std::string> NormalizeSchedulerModel(
    const base::Context& ctx, const clients::rererora::Client* agent,
    std::string_view raw, ModelNormalizeOptions options) {
  std::string text = base::TrimmedUnicodeSpace(raw);
  if (!agent) {
    // Blank text succeeds here even with fill_default_if_empty set, so a caller that needs a
    // default has to check for the agent itself.
    if (text.empty()) return std::string();
    if (auto ref = SplitModelRef(text)) return CanonicalModelRef(*ref);
    return base::Fail(BadReference());
  }
  auto config = agent->Config.Get(ctx);
  if (config) return NormalizeSchedulerModelWithConfig(&*config, text, options);
  base::Error err = base::Wrap(std::move(config).error(),
                               "resolve scheduler model from rererora config");
  if (text.empty()) {
    if (!options.fill_default_if_empty) return std::string();
    return base::Fail(std::move(err));
  }
  // A full reference needs no catalog and survives a failed configuration fetch. A bare id fails
  // with the fetch error, even when fallback_to_default is set.
  if (auto ref = SplitModelRef(text)) return CanonicalModelRef(*ref);
  return base::Fail(std::move(err));
}

base::Result<std::string> NormalizeToolExecutorModel(
    const base::Context& ctx, const AgentExecutor* executor,
    std::string_view raw) {
  if (!executor) return base::Fail(NotReady());
  // Default options: an unknown bare id is reported to the caller, and blank text stays blank.
  return NormalizeSchedulerModel(ctx, executor->agent(), raw, {});
}

base::Result<std::string> NormalizePersistedExecutorModel(
    const base::Context& ctx, const AgentExecutor* executor,
    std::string_view raw) {
  if (!executor) return base::Fail(NotReady());
  // A bare id the agent no longer offers becomes the default here instead of an error.
  return NormalizeSchedulerModel(ctx, executor->agent(), raw,
                                 {.fallback_to_default = true});
}

base::Result<std::string> ResolveDefaultExecutorModel(
    const base::Context& ctx, const AgentExecutor* executor) {
  // Without the agent check, NormalizeSchedulerModel would return an empty string as success.
  if (!executor || !executor->agent()) return base::Fail(NotReady());
  return NormalizeSchedulerModel(ctx, executor->agent(), "",
                                 {.fill_default_if_empty = true});
}

// Three outcomes: nullopt when no message holds the call, an empty string when one does but its
// model is unknown, else the model. Searches from the back of the list, so the last matching
// message decides.
std::optional<std::string> SessionModelFromToolCallMessages(
    const std::vector<model::MessageWithParts>& messages,
    std::string_view tool_name, const base::Json& arguments) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* assistant = it->info.get<model::AssistantMessage>();
    if (!assistant || !AssistantMatches(*it, tool_name, arguments)) continue;
    std::string found =
        assistant->provider_id.empty()
            ? assistant->model_id
            : assistant->provider_id + "/" + assistant->model_id;
    if (!found.empty()) return found;
    // The assistant message names no model, so the user message it answers is consulted, and only
    // if both of its ids are set.
    std::string parent = base::TrimmedUnicodeSpace(assistant->parent_id);
    for (auto u = messages.rbegin(); u != messages.rend(); ++u) {
      const auto* user = u->info.get<model::UserMessage>();
      if (!user || base::TrimmedUnicodeSpace(user->id) != parent) continue;
      std::string provider = base::TrimmedUnicodeSpace(user->model.provider_id);
      std::string model_id = base::TrimmedUnicodeSpace(user->model.model_id);
      if (provider.empty() || model_id.empty()) return std::string();
      return provider + "/" + model_id;
    }
    return std::string();
  }
  return std::nullopt;
}

base::Result<std::string> ResolveToolSessionModel(
    const base::Context& ctx, const clients::rererora::Client* agent,
    const ToolModelResolveOptions& options) {
  if (!agent) return base::Fail("rererora client is not ready");
  model::GlobalSessionListOptions list_opts;
  list_opts.workspace = base::TrimmedUnicodeSpace(options.workspace_id);
  list_opts.directory = base::TrimmedUnicodeSpace(options.directory);
  list_opts.limit = kRecentSessions;
  auto sessions = agent->Global.SessionList(ctx, &list_opts);
  if (!sessions) {
    return base::Fail(
        base::Wrap(std::move(sessions).error(), "list recent sessions"));
  }
  model::SessionMessagesOptions msg_opts;
  msg_opts.workspace = list_opts.workspace;
  msg_opts.directory = list_opts.directory;
  msg_opts.limit = kRecentMessages;
  for (const model::GlobalSession& s : *sessions) {
    auto messages = agent->Session.Messages(ctx, s.id, &msg_opts);
    // A session whose messages cannot be read is skipped, so it does not spoil the search in the
    // others.
    if (!messages) continue;
    if (auto found = SessionModelFromToolCallMessages(
            *messages, options.tool_name, options.arguments)) {
      // Stops at the first session holding the call, even if its model came out empty; the caller
      // then uses the default, as it does when no session matches.
      return *found;
    }
  }
  return std::string();
}

base::Result<std::string> ResolveToolExecutorModel(
    const base::Context& ctx, const AgentExecutor* executor,
    std::string_view raw, const ToolModelResolveOptions& options) {
  if (!executor) return base::Fail(NotReady());
  // A given model settles the matter without any session request; blank text counts as not given.
  if (!base::TrimUnicodeSpace(raw).empty()) {
    return NormalizeToolExecutorModel(ctx, executor, raw);
  }
  auto session_model = ResolveToolSessionModel(ctx, executor->agent(), options);
  // A failed lookup is only logged, since the default can still serve. With no agent at all, the
  // default step below fails too and that error is returned.
  if (!session_model) {
    infra::dlog::APP(ctx).Infof(
        "scheduler fell back to default model because current session model "
        "lookup failed for {}: {}",
        options.tool_name, session_model.error().message());
  } else if (!session_model->empty()) {
    return *session_model;
  }
  return ResolveDefaultExecutorModel(ctx, executor);
}

}  // namespace halvorn::scheduler
