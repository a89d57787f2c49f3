// Whether an agent session was started by the user or by a scheduled run,
// and the agent's session records tagged with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "halvorn/clients/rererora/model/session.h"

namespace halvorn::mods::session {

inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceScheduled = "scheduled";

// The agent's session with its source; written as the agent's fields
// followed by "source".
struct Session {
  clients::rererora::model::Session Info;
  std::string Source;
};

// "scheduled" when the published scheduler knows the id as one of its
// runs' sessions, else "manual" (also when no scheduler is published).
std::string GetSessionSource(std::string_view session_id);

Session EnrichSession(clients::rererora::model::Session session);

// The sessions in the agent's order, each tagged; with a non-empty filter
// only those whose source equals it exactly.
std::vector<Session> EnrichAndFilterSessionList(
    std::vector<clients::rererora::model::Session> sessions,
    std::string_view source_filter);

// The JSON text of a tagged session.
base::Result<std::string> Encode(const Session& s);
base::Result<base::OrderedJson> ToJson(const Session& s);
base::Result<base::OrderedJson> ToJson(const std::vector<Session>& list);

}  // namespace halvorn::mods::session
