// A scheduler for tests of its callers: every operation fails with "not
// used" and no session is scheduled; a test overrides what it needs.
#pragma once

#include "halvorn/scheduler/scheduler.h"

namespace halvorn::scheduler {

// Lets a test build code that needs a Scheduler without running any jobs. It keeps no state, so
// calls may come in any order and do not affect each other. Methods that return a job, a page or a
// model name fail at once, which makes an unexpected call show up as an error in the caller.
struct StubScheduler : Scheduler {
  // Start and Stop succeed, so a caller's set-up and shutdown work without overrides.
  base::Status Start() override { return {}; }
  base::Status Stop() override { return {}; }
  base::Result<std::vector<Job>> ListJobs(std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<Job> GetJob(std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<Job> CreateJob(const CreateJobInput&) override {
    return base::Fail("not used");
  }
  base::Result<Job> UpdateJob(std::string_view,
                              const UpdateJobInput&) override {
    return base::Fail("not used");
  }
  base::Status DeleteJob(std::string_view) override {
    return base::Fail("not used");
  }
  base::Status DeleteJobWithCleanup(const base::Context&, std::string_view,
                                    std::string_view) override {
    return base::Fail("not used");
  }
  base::Status TriggerJob(std::string_view) override {
    return base::Fail("not used");
  }
  base::Result<ExecutionLogger::Page> HistoryPage(std::string_view, int64_t,
                                                  int64_t) override {
    return base::Fail("not used");
  }
  // The return type has no room for an error, so the caller gets a closed subscription and the
  // sink is dropped.
  EventSubscription SubscribeEvents(EventSink) override {
    return ClosedSubscription();
  }
  base::Result<std::string> ResolveToolModel(
      const base::Context&, std::string_view,
      const ToolModelResolveOptions&) override {
    return base::Fail("not used");
  }
  bool NotifySessionAborted(std::string_view) override { return false; }
  bool IsScheduledSession(std::string_view) const override { return false; }
};

}  // namespace halvorn::scheduler
