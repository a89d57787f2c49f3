/*
 * Runs one scheduled job as a conversation with the agent server. Run checks the model text,
 * creates a session, hands its id to the caller, posts the prompt, then blocks in PollCompletion,
 * which has InspectSession look for a finished assistant reply on each tick. Results travel back
 * through the outcome that Run fills step by step, so a caller can tell how far a failed run got.
 * The methods are const and keep their working state in locals, so runs share just the client
 * pointer and the options. When no reply completes, the passed context is what ends the waiting.
 */
#include "halvorn/scheduler/executor.h"

#include <date/tz.h>

#include <ctime>

#include "base/strings.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/scheduler/model_ref.h"

namespace halvorn::scheduler {
namespace {

namespace model = clients::rererora::model;

constexpr std::string_view kSystemPrompt =
    "You are executing an existing scheduled job. Complete only the current "
    "run based on the configured message. Do not create, update, delete, "
    "enable, disable, or trigger scheduler jobs. Do not ask the user "
    "follow-up questions. If required information is missing, explain that "
    "the current scheduled job configuration is insufficient.";

// The scheduler's own job tools: a scheduled run must not manage jobs.
constexpr std::string_view kSchedulerTools[] = {
    "scheduler_list_jobs",   "scheduler_get_job",     "scheduler_create_job",
    "scheduler_update_job",  "scheduler_delete_job",  "scheduler_enable_job",
    "scheduler_disable_job", "scheduler_trigger_job", "scheduler_get_history",
};

constexpr std::string_view kDefaultTitleName = "定时任务";

// Each scheduler tool is switched off under two keys, plain and with a further prefix:
// scheduler_get_job also yields scheduler_scheduler_get_job. With "question" that makes 1 + 2 * 9
// = 19 entries, a total the test checks, so adding a tool to the list raises it by two.
model::Map<bool> ScheduledRunToolOverrides() {
  model::Map<bool> tools = model::Map<bool>::Empty();
  auto off = [&](std::string_view name) {
    std::string n = base::TrimmedUnicodeSpace(name);
    if (!n.empty()) tools[n] = false;
  };
  off("question");
  for (std::string_view tool : kSchedulerTools) {
    off(tool);
    off("scheduler_" + std::string(tool));
  }
  return tools;
}

// Create and PromptAsync both get these options, so the prompt is posted under the same directory
// and workspace as the session.
model::ListOptions BuildScheduledRunListOptions(const Job& job) {
  model::ListOptions o;
  o.directory = base::TrimmedUnicodeSpace(job.workdir);
  o.workspace = base::TrimmedUnicodeSpace(job.workspace_id);
  return o;
}

// The message goes out exactly as configured, outer spaces included, while the agent name is
// trimmed. An empty ref leaves the model unset in the request.
model::SessionPromptInput BuildScheduledRunPrompt(
    const Job& job, const std::optional<ModelRef>& ref) {
  model::SessionPromptInput in;
  in.model = ref;
  in.agent = base::TrimmedUnicodeSpace(job.agent);
  in.system = std::string(kSystemPrompt);
  in.tools = ScheduledRunToolOverrides();
  model::TextPartInput text;
  text.type = "text";
  text.text = job.executor.message;
  model::PartInput part;
  part.type = "text";
  part.value = std::move(text);
  in.parts = model::List<model::PartInput>({std::move(part)});
  return in;
}

std::string CollectAssistantOutput(const model::MessageWithParts& m) {
  std::string out;
  for (const model::Part& p : m.parts) {
    const auto* text = p.get<model::TextPart>();
    if (!text) continue;
    // The newline is added only when text precedes it, so an empty first part leaves no blank
    // line. Parts "a" and " b " give "a\n b", because the final trim touches the outer ends alone.
    if (!out.empty()) out += '\n';
    out += text->text;
  }
  return base::TrimmedUnicodeSpace(out);
}

// The text of a failed reply's error: its message where the kind has one.
std::string ReplyErrorText(const model::AssistantMessageError& e) {
  if (const auto* v = e.get<model::ProviderAuthError>()) return v->data.message;
  if (const auto* v = e.get<model::UnknownError>()) return v->data.message;
  if (const auto* v = e.get<model::MessageAbortedError>())
    return v->data.message;
  if (const auto* v = e.get<model::APIError>()) return v->data.message;
  if (const auto* v = e.get<model::StructuredOutputError>())
    return v->data.message;
  if (const auto* v = e.get<model::ContextOverflowError>())
    return v->data.message;
  return e.name;  // output length and kinds this build does not know
}

// The kind is passed by address, so it needs static lifetime, as the two header constants have.
// Run recognises a time-out by that kind, not by the text.
base::Error Sentinel(const base::ErrorKind& kind) {
  return base::Error(std::string(kind.name), &kind);
}

}  // namespace

base::Error ErrExecutionTimeout() { return Sentinel(kErrExecutionTimeout); }
base::Error ErrExecutionAborted() { return Sentinel(kErrExecutionAborted); }

std::string ScheduledRunSessionTitle(
    const Job& job, std::chrono::system_clock::time_point now) {
  unsigned month = 0, day = 0;
  const std::string zone_name = base::TrimmedUnicodeSpace(job.timezone);
  const date::time_zone* zone = nullptr;
  if (!zone_name.empty() && zone_name != "Local") {
    try {
      zone = date::locate_zone(zone_name);
    } catch (const std::exception&) {
      zone = nullptr;  // unknown: the machine's zone
    }
  }
  if (zone) {
    // Convert to local time before cutting down to days. 20:00 UTC on 6 March is 04:00 on 7 March
    // in Shanghai; flooring first would title the run with the 6th.
    auto local =
        zone->to_local(std::chrono::time_point_cast<std::chrono::seconds>(now));
    date::year_month_day ymd(date::floor<date::days>(local));
    month = static_cast<unsigned>(ymd.month());
    day = static_cast<unsigned>(ymd.day());
  } else {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_mon counts from 0, so March arrives as 2 and becomes 3.
    month = static_cast<unsigned>(tm.tm_mon + 1);
    day = static_cast<unsigned>(tm.tm_mday);
  }
  std::string name = base::TrimmedUnicodeSpace(job.name);
  if (name.empty()) name = kDefaultTitleName;
  return fmt::format("{}月{}日 - {}", month, day, name);
}

AgentExecutor::AgentExecutor(const clients::rererora::Client* agent)
    : AgentExecutor(agent, Options{}) {}

AgentExecutor::AgentExecutor(const clients::rererora::Client* agent,
                             Options options)
    : agent_(agent), options_(std::move(options)) {}

base::Result<std::string> AgentExecutor::CreateScheduledSession(
    const base::Context& ctx, const Job& job) const {
  // This is the null check for the whole run: Run calls this method before its own uses of agent_,
  // and returns when it fails.
  if (!agent_) return base::Fail("rererora session service is not ready");
  model::SessionCreateInput in;
  in.title = ScheduledRunSessionTitle(
      job, options_.now ? options_.now() : std::chrono::system_clock::now());
  const model::ListOptions scope = BuildScheduledRunListOptions(job);
  TRY(model::Session session, agent_->Session.Create(ctx, in, &scope));
  return base::TrimmedUnicodeSpace(session.id);
}

ScheduledRun AgentExecutor::Run(const base::Context& ctx, const Job& job,
                                const SessionCallback& on_session) const {
  ScheduledRun run;
  std::optional<ModelRef> ref;
  // The model text is settled before anything is sent, so a malformed one leaves no stray session
  // on the server. Blank text is valid and means no model is named.
  if (!base::TrimmedUnicodeSpace(job.executor.model).empty()) {
    ref = SplitModelRef(job.executor.model);
    if (!ref) {
      run.status = base::Fail(
          "executor.model must use provider/model or provider:model");
      return run;
    }
  }

  auto session_id = CreateScheduledSession(ctx, job);
  if (!session_id) {
    run.status = std::unexpected(std::move(session_id.error()));
    return run;
  }
  // Stored before the prompt is posted, so a rejected prompt still reports its session id.
  // PollCompletion later writes the result into this same object.
  run.outcome = ScheduledRunOutcome{std::nullopt, *session_id};
  if (on_session) on_session(*session_id);

  const model::ListOptions scope = BuildScheduledRunListOptions(job);
  run.status = agent_->Session.PromptAsync(
      ctx, *session_id, BuildScheduledRunPrompt(job, ref), &scope);
  if (!run.status) return run;

  run.status = PollCompletion(ctx, *session_id, run.outcome->result);
  // Only a time-out sends an abort; a cancelled run returns without one. The abort's own result is
  // dropped so that the caller still sees the time-out.
  if (!run.status && run.status.error().Is(kErrExecutionTimeout)) {
    // Stop the agent's work; the run's own context has already ended.
    auto [abort_ctx, cancel] = base::Context::WithTimeout(
        base::Context::Background(), options_.abort_timeout);
    (void)agent_->Session.Abort(abort_ctx, *session_id);
    cancel();
  }
  return run;
}

base::Status AgentExecutor::PollCompletion(
    const base::Context& ctx, const std::string& session_id,
    std::optional<ExecutionResult>& result) const {
  auto next = base::Clock::now() + options_.poll_interval;
  while (true) {
    const auto wait = next - base::Clock::now();
    if (ctx.WaitFor(wait > base::Clock::duration::zero()
                        ? wait
                        : base::Clock::duration::zero()) ||
        ctx.Done()) {
      // A passed deadline becomes the time-out kind that Run tests for. Any other ending returns
      // the cause, which carries the reason given by whoever cancelled.
      auto err = *ctx.Err();
      if (err.Is(base::kDeadlineExceeded))
        return base::Fail(ErrExecutionTimeout());
      return std::unexpected(*ctx.Cause());
    }
    // Ticks missed while an inspection ran are not made up (at most one
    // inspection per tick, never two at once).
    next += options_.poll_interval;
    // With a 3 s interval and an inspection lasting from 3 s to 10 s, the next look starts at once
    // and the schedule moves from 9 s up to 10 s instead of lagging behind.
    if (next < base::Clock::now()) next = base::Clock::now();

    auto inspection = InspectSession(ctx, session_id);
    // A failed inspection counts as "not finished yet", so a brief server error does not end the
    // run. A lasting one is retried until the context ends, and its error is not reported.
    if (!inspection || !inspection->complete) continue;  // try next tick
    result = std::move(inspection->result);
    return std::move(inspection->status);
  }
}

base::Result<AgentExecutor::Inspection> AgentExecutor::InspectSession(
    const base::Context& ctx, const std::string& session_id) const {
  // Status is read before the messages. The other way round, a list fetched while the agent was
  // busy could be paired with a later idle status, and an interim reply taken for the last one. A
  // session missing from the map counts as not busy.
  TRY(model::Map<model::SessionStatus> statuses, agent_->Session.Status(ctx));
  if (auto it = statuses.find(session_id); it != statuses.end()) {
    const std::string& type = it->second.type;
    if (type == "busy" || type == "retry") return Inspection{};
  }
  TRY(model::List<model::MessageWithParts> messages,
      agent_->Session.Messages(ctx, session_id));
  const model::MessageWithParts* newest = nullptr;
  const model::AssistantMessage* reply = nullptr;
  // Searches from the back, so later messages that are not the assistant's are skipped and older
  // replies are never considered.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (const auto* a = it->info.get<model::AssistantMessage>()) {
      newest = &*it;
      reply = a;
      break;
    }
  }
  if (!reply) return Inspection{};

  ExecutionResult r;
  r.output = CollectAssistantOutput(*newest);
  r.model = reply->provider_id.empty()
                ? reply->model_id
                : reply->provider_id + "/" + reply->model_id;
  Inspection done;
  // An error completes the reply even without a completion time, so this test comes before the one
  // below. Text produced before the failure is kept in the result.
  if (reply->error) {
    r.status = std::string(kRunStatusError);
    done.complete = true;
    done.result = std::move(r);
    done.status = base::Fail(ReplyErrorText(*reply->error));
    return done;
  }
  // Either sign of completion is enough; with neither, the caller looks again on the next tick.
  if (reply->time.completed.has_value() || !reply->finish.empty()) {
    r.status = std::string(kRunStatusOK);
    done.complete = true;
    done.result = std::move(r);
    return done;
  }
  return Inspection{};
}

}  // namespace halvorn::scheduler
