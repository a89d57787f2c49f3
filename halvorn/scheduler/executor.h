// The agent executor: one run of a scheduled job against the agent server.
// It creates a fresh agent session, sends the job's message without waiting,
// then looks at the session once per poll interval (3 s) until the agent's
// newest reply is complete or the run's context ends.
//
// When runs happen, how long they may take, how they are recorded and
// retried is the caller's business: it passes a context that carries the
// job's time limit and, when it cancels a run, the reason.
//
//   auto [run_ctx, cancel] = base::Context::WithCancelCause(parent);
//   auto [limited, stop] = base::Context::WithTimeout(run_ctx, timeout);
//   ScheduledRun run = executor.Run(limited, job, [&](const std::string& id) {
//     ... register the run for session `id` ...
//   });
//   // elsewhere, when the user aborts the session:
//   cancel(base::Error(std::string(kErrExecutionAborted.name),
//                      &kErrExecutionAborted));
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/scheduler/job.h"

namespace halvorn::clients::rererora {
struct Client;
}

namespace halvorn::scheduler {

// The run's time limit passed (the session was then aborted).
inline constexpr base::ErrorKind kErrExecutionTimeout{
    "scheduled job execution timed out"};
// The reason given when a run is cancelled because the user aborted its
// session.
inline constexpr base::ErrorKind kErrExecutionAborted{
    "scheduled job execution aborted"};

base::Error ErrExecutionTimeout();
base::Error ErrExecutionAborted();

// What a completed reply yielded.
struct ExecutionResult {
  std::string status;  // "ok" or "error"
  std::string output;  // the reply's text, may be empty
  std::string model;   // "provider/model" (or the model id alone), may be ""
  bool operator==(const ExecutionResult&) const = default;
};

struct ScheduledRunOutcome {
  std::optional<ExecutionResult> result;  // set when a reply completed
  std::string session_id;                 // the run's agent session
};

// What Run hands back: the outcome (absent until the session exists) and
// the run's error: kErrExecutionTimeout, the cancellation's reason, the
// agent client's error, or the error of a reply that failed (whose result
// is still given).
struct ScheduledRun {
  std::optional<ScheduledRunOutcome> outcome;
  base::Status status;
};

class AgentExecutor {
 public:
  static constexpr std::chrono::seconds kPollInterval{3};
  // The abort sent after a time-out gets its own limit.
  static constexpr std::chrono::seconds kAbortTimeout{5};

  // Called once, with the trimmed session id, after the session exists and
  // before the message is sent.
  using SessionCallback = std::function<void(const std::string& session_id)>;

  struct Options {
    std::chrono::milliseconds poll_interval = kPollInterval;
    std::chrono::milliseconds abort_timeout = kAbortTimeout;
    // The clock of the session title; the system clock when absent.
    std::function<std::chrono::system_clock::time_point()> now;
  };

  // `agent` may be null: every run then fails before creating a session.
  // The executor keeps no state between runs; one serves all at once.
  explicit AgentExecutor(const clients::rererora::Client* agent);
  AgentExecutor(const clients::rererora::Client* agent, Options options);

  const clients::rererora::Client* agent() const { return agent_; }

  ScheduledRun Run(const base::Context& ctx, const Job& job,
                   const SessionCallback& on_session = nullptr) const;

  // Creates the run's agent session, titled "<month>月<day>日 - <name>" in
  // the job's zone, in the job's working directory and workspace; returns
  // its trimmed id.
  base::Result<std::string> CreateScheduledSession(const base::Context& ctx,
                                                   const Job& job) const;

 private:
  struct Inspection {
    bool complete = false;
    std::optional<ExecutionResult> result;
    base::Status status;
  };
  base::Status PollCompletion(const base::Context& ctx,
                              const std::string& session_id,
                              std::optional<ExecutionResult>& result) const;
  base::Result<Inspection> InspectSession(const base::Context& ctx,
                                          const std::string& session_id) const;

  const clients::rererora::Client* agent_;
  Options options_;
};

// The title's zone: the job's trimmed timezone; empty, "Local" or a name
// the time-zone database does not know means the machine's zone.
std::string ScheduledRunSessionTitle(const Job& job,
                                     std::chrono::system_clock::time_point now);

}  // namespace halvorn::scheduler
