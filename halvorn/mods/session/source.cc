/*
 * Tags agent session records with whether a user or the scheduler started them, and writes them
 * out as JSON. The tag is worked out at each call from the scheduler published at that moment, so
 * the same session can get another source once the published scheduler changes. Encoding adds the
 * tag to the text of the agent's own encoder, and both JSON conversions parse that text, so they
 * share its field order.
 */
#include "halvorn/mods/session/source.h"

#include "base/utf8.h"
#include "halvorn/clients/rererora/model/wire.h"
#include "halvorn/scheduler/scheduler.h"

namespace halvorn::mods::session {

namespace model = clients::rererora::model;

std::string GetSessionSource(std::string_view session_id) {
  auto sched = scheduler::Default();
  if (sched && (*sched)->IsScheduledSession(session_id)) {
    return std::string(kSourceScheduled);
  }
  return std::string(kSourceManual);
}

Session EnrichSession(model::Session session) {
  // The id has to be read before the record is moved into the result.
  std::string source = GetSessionSource(session.id);
  return {std::move(session), std::move(source)};
}

std::vector<Session> EnrichAndFilterSessionList(
    std::vector<model::Session> sessions, std::string_view source_filter) {
  std::vector<Session> out;
  out.reserve(sessions.size());
  for (auto& s : sessions) {
    std::string source = GetSessionSource(s.id);
    if (source_filter.empty() || source_filter == source) {
      out.push_back({std::move(s), std::move(source)});
    }
  }
  return out;
}

base::Result<std::string> Encode(const Session& s) {
  TRY(std::string text, model::Encode(s.Info));
  // The agent's record is always an object with at least its id.
  if (text.size() < 2 || text.back() != '}') {
    return base::Fail("encode session: not a JSON object");
  }
  text.pop_back();
  // An empty object leaves just "{" here and takes no comma, while {"id":"a"} becomes
  // {"id":"a","source":"manual"}.
  if (text != "{") text += ',';
  text += "\"source\":";
  base::AppendJsonQuoted(text, s.Source);
  text += '}';
  return text;
}

base::Result<base::OrderedJson> ToJson(const Session& s) {
  TRY(std::string text, Encode(s));
  return base::ParseOrderedJson(text);
}

base::Result<base::OrderedJson> ToJson(const std::vector<Session>& list) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& s : list) {
    TRY(auto j, ToJson(s));
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace halvorn::mods::session
