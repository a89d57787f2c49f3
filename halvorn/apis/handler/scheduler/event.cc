#include "halvorn/apis/handler/scheduler/event.h"

#include <nlohmann/json.hpp>
#include <string>

#include "halvorn/apis/handler/scheduler/jobs.h"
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

  sched::EventSubscription sub = (*s)->SubscribeEvents();
  // On every way out: nothing else answers the request, and the broker
  // forgets the queue at once (not at its next publication).
  struct Leave {
    webservice::RequestContext& c;
    sched::EventSubscription& sub;
    ~Leave() {
      c.Abort();
      if (sub.cancel) sub.cancel();
    }
  } leave{c, sub};

  auto& w = c.Writer();
  // Nothing is written between events, so a client that closes its socket
  // would go unnoticed until the next one: its end of input ends the
  // request (and wakes the wait below) instead.
  w.EndOnClientEOF();
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  if (!w.Flush() || !sub.queue) return;

  // The request's context ends when the client goes away.
  const base::Context& ctx = c.Ctx();
  std::string frame;
  while (auto ev = sub.queue->Recv(ctx)) {
    if (!workspace.empty() && ev->job && ev->job->workspace_id != workspace) {
      continue;
    }
    frame = "data: ";
    frame += sched::EncodeEvent(*ev);
    frame += "\n\n";
    if (!w.Write(frame) || !w.Flush()) break;
  }
}

}  // namespace halvorn::apis::handler::scheduler
