// Reading the session routes' query values and JSON bodies into the agent's
// request records.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/request_context.h"
#include "halvorn/clients/rererora/model/model.h"

namespace halvorn::clients::rererora {
struct Client;
}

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

// The process-wide agent client; "rererora client not initialized" before
// it has started.
base::Result<const clients::rererora::Client*> AgentClient();

// An agent record as the answer, in the agent's own key order.
template <typename T>
webservice::core::APIResult ModelValue(const T& v) {
  TRY(std::string text, model::Encode(v));
  TRY(auto j, base::ParseOrderedJson(text));
  return j;
}

// An agent call's outcome as the answer: its error, or its record.
template <typename T>
webservice::core::APIResult ModelResult(base::Result<T> r) {
  if (!r) return base::Fail(std::move(r).error());
  if constexpr (std::is_same_v<T, bool>) {
    return *r;
  } else {
    return ModelValue(*r);
  }
}

}  // namespace halvorn::apis::handler::session
