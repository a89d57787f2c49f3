// Reading the session routes' query values and JSON bodies into the agent's
// request records.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/clients/rererora/model/model.h"

namespace halvorn::apis::handler::session {

namespace model = clients::rererora::model;

// The session list's query: the agent's options, then "source" (which never
// reaches the agent).
struct SessionListOptions {
  model::SessionListOptions Agent;
  std::string Source;
};

// The task list's query: the agent's options, then "workspaceId".
struct TaskListOptions {
  model::SessionListOptions Agent;
  std::string WorkspaceID;
};

model::ListOptions BindListOptions(const webservice::RequestContext& c);
// A "limit" that is not an integer fails.
base::Result<model::SessionMessagesOptions> BindMessagesOptions(
    const webservice::RequestContext& c);
base::Result<SessionListOptions> BindSessionListOptions(
    const webservice::RequestContext& c);
base::Result<TaskListOptions> BindTaskListOptions(
    const webservice::RequestContext& c);

// The path value `name`; empty fails with "<name> is required".
base::Result<std::string> RequiredParam(const webservice::RequestContext& c,
                                        std::string_view name);

// The body as JSON into `out`; an empty body fails with "EOF", as the JSON
// decoder reports the end of its input.
template <typename T>
base::Status DecodeBody(webservice::RequestContext& c, T& out) {
  TRY(std::string_view body, c.ReadBody());
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail("EOF");
  }
  return model::DecodeInto(body, out);
}

}  // namespace halvorn::apis::handler::session
