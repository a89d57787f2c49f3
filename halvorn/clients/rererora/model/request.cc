/*
 * Gives the request and option records their wire forms: a JSON object described by a field table,
 * and a flat string map for a URL query. Option records that have both forms spell a key such as
 * "directory" once in the table and again in the encoder, and the two spellings have to stay
 * equal. Calls that hold a pointer to optional options enter through the free ToQuery overloads,
 * which pass a present record on to its member encoder. The encoders share two small helpers that
 * skip unset values, so the map holds just what the caller filled in.
 */
#include "halvorn/clients/rererora/model/request.h"

#include <string>

#include "halvorn/clients/rererora/model/record_codec.h"

namespace halvorn::clients::rererora::model {

// Each entry pairs a JSON key with a member pointer. An O entry is left out when its member is
// empty and an F entry is written regardless, so a prompt with nothing set still carries "parts".
// Turning an O into an F, or the reverse, changes the body that is sent.
MODEL_RECORD(SessionPromptInput,
             O("messageID", &SessionPromptInput::message_id),
             O("requestID", &SessionPromptInput::request_id),
             O("model", &SessionPromptInput::model),
             O("agent", &SessionPromptInput::agent),
             O("noReply", &SessionPromptInput::no_reply),
             O("system", &SessionPromptInput::system),
             O("tools", &SessionPromptInput::tools),
             O("format", &SessionPromptInput::format),
             O("variant", &SessionPromptInput::variant),
             F("parts", &SessionPromptInput::parts))

MODEL_RECORD(SessionCommandInput,
             O("messageID", &SessionCommandInput::message_id),
             O("agent", &SessionCommandInput::agent),
             O("model", &SessionCommandInput::model),
             F("arguments", &SessionCommandInput::arguments),
             F("command", &SessionCommandInput::command),
             O("variant", &SessionCommandInput::variant),
             O("parts", &SessionCommandInput::parts))

MODEL_RECORD(SessionShellInput, F("agent", &SessionShellInput::agent),
             O("model", &SessionShellInput::model),
             F("command", &SessionShellInput::command))

MODEL_RECORD(SessionCreateInput, O("parentID", &SessionCreateInput::parent_id),
             O("title", &SessionCreateInput::title),
             O("permission", &SessionCreateInput::permission))

MODEL_RECORD(SessionUpdateTime, O("archived", &SessionUpdateTime::archived))

MODEL_RECORD(SessionUpdateInput, O("title", &SessionUpdateInput::title),
             O("time", &SessionUpdateInput::time))

MODEL_RECORD(SessionForkInput, O("messageID", &SessionForkInput::message_id))

MODEL_RECORD(SessionInitInput, F("modelID", &SessionInitInput::model_id),
             F("providerID", &SessionInitInput::provider_id),
             F("messageID", &SessionInitInput::message_id))

MODEL_RECORD(SessionSummarizeInput,
             F("providerID", &SessionSummarizeInput::provider_id),
             F("modelID", &SessionSummarizeInput::model_id),
             O("auto", &SessionSummarizeInput::automatic))

MODEL_RECORD(SessionRevertInput,
             F("messageID", &SessionRevertInput::message_id),
             O("partID", &SessionRevertInput::part_id))

MODEL_RECORD(PermissionReplyInput, F("reply", &PermissionReplyInput::reply),
             O("message", &PermissionReplyInput::message))

MODEL_RECORD(QuestionReplyInput, F("answers", &QuestionReplyInput::answers))

MODEL_RECORD(PersonalTag, F("name", &PersonalTag::name),
             F("prompt", &PersonalTag::prompt))

MODEL_RECORD(UpdatePersonal, F("personal", &UpdatePersonal::personal),
             F("style", &UpdatePersonal::style),
             F("nickname", &UpdatePersonal::nickname))

MODEL_RECORD(ListOptions, O("directory", &ListOptions::directory),
             O("workspace", &ListOptions::workspace))

MODEL_RECORD(SessionListOptions, O("directory", &SessionListOptions::directory),
             O("workspace", &SessionListOptions::workspace),
             O("roots", &SessionListOptions::roots),
             O("start", &SessionListOptions::start),
             O("search", &SessionListOptions::search),
             O("limit", &SessionListOptions::limit))

MODEL_RECORD(SessionDiffOptions, O("directory", &SessionDiffOptions::directory),
             O("workspace", &SessionDiffOptions::workspace),
             O("messageID", &SessionDiffOptions::message_id))

MODEL_RECORD(SessionMessagesOptions,
             O("directory", &SessionMessagesOptions::directory),
             O("workspace", &SessionMessagesOptions::workspace),
             O("limit", &SessionMessagesOptions::limit))

// ---------------------------------------------------------------------------
// Query encoders: values pass unchanged; escaping is the URL writer's.

namespace {

// An empty string counts as unset, so no key with an empty value can come from here. emplace keeps
// an entry that already exists, so a key put twice would keep its first value.
void PutNonEmpty(Query& q, std::string_view key, const std::string& value) {
  if (!value.empty()) q.emplace(key, value);
}
// Presence decides, not the number: an unset limit adds no key, while a limit of 0 adds "limit"
// with the text "0".
void PutLimit(Query& q, const std::optional<int64_t>& limit) {
  if (limit) q.emplace("limit", std::to_string(*limit));
}

}  // namespace

// With directory "/w" and an empty workspace the result has one entry, "directory" with "/w".
Query ListOptions::ToQuery() const {
  Query q;
  PutNonEmpty(q, "directory", directory);
  PutNonEmpty(q, "workspace", workspace);
  return q;
}

// The order of these calls does not show in the result, because the map sorts by key: search "fix"
// and limit 20 come out as "limit", then "search".
Query SessionListOptions::ToQuery() const {
  Query q;
  PutNonEmpty(q, "directory", directory);
  PutNonEmpty(q, "workspace", workspace);
  PutNonEmpty(q, "roots", roots);
  PutNonEmpty(q, "start", start);
  PutNonEmpty(q, "search", search);
  PutLimit(q, limit);
  return q;
}

// The key is "messageID", as in this record's field table, although the member is message_id. Keys
// compare byte for byte, so the case matters.
Query SessionDiffOptions::ToQuery() const {
  Query q;
  PutNonEmpty(q, "directory", directory);
  PutNonEmpty(q, "workspace", workspace);
  PutNonEmpty(q, "messageID", message_id);
  return q;
}

Query SessionMessagesOptions::ToQuery() const {
  Query q;
  PutNonEmpty(q, "directory", directory);
  PutNonEmpty(q, "workspace", workspace);
  PutLimit(q, limit);
  return q;
}

// This record has no field table, so its key names are spelled only here.
Query GlobalSessionListOptions::ToQuery() const {
  Query q;
  PutNonEmpty(q, "directory", directory);
  PutNonEmpty(q, "workspace", workspace);
  PutNonEmpty(q, "roots", roots);
  PutNonEmpty(q, "start", start);
  PutNonEmpty(q, "cursor", cursor);
  PutNonEmpty(q, "search", search);
  PutLimit(q, limit);
  // Three states: unset adds no key, while false is sent as the text "false" and so differs from
  // leaving the filter out.
  if (archived) q.emplace("archived", *archived ? "true" : "false");
  return q;
}

// A record with nothing set gives the same empty map as a null pointer, so the two look alike from
// here on. The pointer's type picks the overload; a bare nullptr would be ambiguous among the
// five.
Query ToQuery(const ListOptions* opts) {
  return opts ? opts->ToQuery() : Query{};
}
Query ToQuery(const SessionListOptions* opts) {
  return opts ? opts->ToQuery() : Query{};
}
Query ToQuery(const SessionDiffOptions* opts) {
  return opts ? opts->ToQuery() : Query{};
}
Query ToQuery(const SessionMessagesOptions* opts) {
  return opts ? opts->ToQuery() : Query{};
}
Query ToQuery(const GlobalSessionListOptions* opts) {
  return opts ? opts->ToQuery() : Query{};
}

}  // namespace halvorn::clients::rererora::model
