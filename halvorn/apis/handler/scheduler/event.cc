#include "halvorn/apis/handler/scheduler/event.h"

#include <nlohmann/json.hpp>
#include <string>

#include "halvorn/apis/handler/scheduler/jobs.h"
#include "halvorn/apis/webservice/stream.h"
#include "halvorn/scheduler/events.h"
#include "halvorn/scheduler/scheduler.h"

namespace halvorn::apis::handler::scheduler {

namespace sched = ::halvorn::scheduler;

void SubscribeSchedulerEvent(webservice::RequestContext& c) {
  auto s = sched::Default();
  if (!s) {
    c.AbortWithStatusJSON(
        503,
        nlohmann::json{{"error", sched::ErrSchedulerNotReady().message()}});
    return;
  }
  const std::string workspace = firstSchedulerWorkspaceID(
      {c.Param("workspaceId"), c.Query("workspaceId")});

  // Nothing else answers the request.
  c.Abort();
  auto& w = c.Writer();
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // The event loop writes the stream from here on, as the scheduler
  // publishes; it ends when the client leaves (or closes its sending side),
  // and no thread waits for the next event meanwhile. Subscribed before the
  // head goes out: the client misses no event published once it has it.
  (void)webservice::OpenStream(
      c, {.queue = sched::EventBroker::kQueueSize},
      [&](const std::shared_ptr<webservice::ResponseStream>& out) {
        sched::EventSubscription sub =
            (*s)->SubscribeEvents([out, workspace](const sched::Event& ev) {
              if (!workspace.empty() && ev.job &&
                  ev.job->workspace_id != workspace)
                return;
              // Encoded once for every stream. A client whose queue is
              // full misses the event: the publisher never waits for it.
              (void)out->Offer(ev.StreamFrame());
            });
        // The broker forgets the stream as soon as it ends.
        out->OnEnd(std::move(sub.cancel));
      });
}

}  // namespace halvorn::apis::handler::scheduler
