/*
 * Gives the session, request and status records their JSON form through field tables, and reads
 * and writes the two status unions. A union works in two steps: a tag table maps the tag string to
 * a position in the variant, and the alternative at that position is a record with a field table
 * of its own. A new status kind therefore needs a struct, a field table, a variant alternative and
 * a tag entry, and the last two must agree on the position. GlobalSession joins Session's field
 * list with one more entry, so Session's table has to come before it, and a field added to Session
 * shows up there too.
 */
#include "halvorn/clients/rererora/model/session.h"

#include "halvorn/clients/rererora/model/record_codec.h"

namespace halvorn::clients::rererora::model {

using internal::TagAlt;

// An O entry leaves no key when its member is empty. An optional member under F behaves
// differently: "project" in GlobalSession is written as null when absent, so a reader can count on
// the key being there.
MODEL_RECORD(TimeCreatedUpdated, F("created", &TimeCreatedUpdated::created),
             F("updated", &TimeCreatedUpdated::updated),
             O("compacting", &TimeCreatedUpdated::compacting),
             O("archived", &TimeCreatedUpdated::archived))

MODEL_RECORD(FileDiff, F("file", &FileDiff::file),
             F("before", &FileDiff::before), F("after", &FileDiff::after),
             F("additions", &FileDiff::additions),
             F("deletions", &FileDiff::deletions),
             O("status", &FileDiff::status))

MODEL_RECORD(SessionSummary, F("additions", &SessionSummary::additions),
             F("deletions", &SessionSummary::deletions),
             F("files", &SessionSummary::files),
             O("diffs", &SessionSummary::diffs))

MODEL_RECORD(SessionShare, F("url", &SessionShare::url))

MODEL_RECORD(SessionRevert, F("messageID", &SessionRevert::message_id),
             O("partID", &SessionRevert::part_id),
             O("snapshot", &SessionRevert::snapshot),
             O("diff", &SessionRevert::diff))

MODEL_RECORD(PermissionRule, F("permission", &PermissionRule::permission),
             O("pattern", &PermissionRule::pattern),
             F("action", &PermissionRule::action))

MODEL_RECORD(Session, F("id", &Session::id), O("slug", &Session::slug),
             F("projectID", &Session::project_id),
             O("workspaceID", &Session::workspace_id),
             F("directory", &Session::directory),
             O("parentID", &Session::parent_id),
             O("summary", &Session::summary), O("share", &Session::share),
             F("title", &Session::title), F("version", &Session::version),
             F("time", &Session::time), O("permission", &Session::permission),
             O("revert", &Session::revert))

MODEL_RECORD(ProjectSummary, F("id", &ProjectSummary::id),
             O("name", &ProjectSummary::name),
             F("worktree", &ProjectSummary::worktree))

MODEL_RECORD_LIST(GlobalSession,
                  Concat(Schema<Session>::kFields,
                         Fields(F("project", &GlobalSession::project))))

MODEL_RECORD(Todo, F("content", &Todo::content), F("status", &Todo::status),
             F("priority", &Todo::priority), O("id", &Todo::id))

MODEL_RECORD(ToolCallRef, F("messageID", &ToolCallRef::message_id),
             F("callID", &ToolCallRef::call_id))

MODEL_RECORD(PermissionRequest, F("id", &PermissionRequest::id),
             F("sessionID", &PermissionRequest::session_id),
             F("permission", &PermissionRequest::permission),
             F("patterns", &PermissionRequest::patterns),
             F("metadata", &PermissionRequest::metadata),
             F("always", &PermissionRequest::always),
             O("tool", &PermissionRequest::tool),
             O("display", &PermissionRequest::display))

MODEL_RECORD(QuestionOption, F("label", &QuestionOption::label),
             F("description", &QuestionOption::description))

MODEL_RECORD(QuestionInfo, F("question", &QuestionInfo::question),
             F("header", &QuestionInfo::header),
             F("options", &QuestionInfo::options),
             O("multiple", &QuestionInfo::multiple),
             O("custom", &QuestionInfo::custom))

MODEL_RECORD(QuestionRequest, F("id", &QuestionRequest::id),
             F("sessionID", &QuestionRequest::session_id),
             F("questions", &QuestionRequest::questions),
             O("tool", &QuestionRequest::tool))

MODEL_RECORD(SessionStatusIdle, F("type", &SessionStatusIdle::type))
MODEL_RECORD(SessionStatusBusy, F("type", &SessionStatusBusy::type))
MODEL_RECORD(SessionStatusRetry, F("type", &SessionStatusRetry::type),
             F("attempt", &SessionStatusRetry::attempt),
             F("message", &SessionStatusRetry::message),
             F("next", &SessionStatusRetry::next))

MODEL_RECORD(McpStatusConnected, F("status", &McpStatusConnected::status))
MODEL_RECORD(McpStatusDisabled, F("status", &McpStatusDisabled::status))
MODEL_RECORD(McpStatusFailed, F("status", &McpStatusFailed::status),
             F("error", &McpStatusFailed::error))
MODEL_RECORD(McpStatusNeedsAuth, F("status", &McpStatusNeedsAuth::status))
MODEL_RECORD(McpStatusNeedsClientRegistration,
             F("status", &McpStatusNeedsClientRegistration::status),
             F("error", &McpStatusNeedsClientRegistration::error))

MODEL_RECORD(LspStatus, F("id", &LspStatus::id), F("name", &LspStatus::name),
             F("root", &LspStatus::root), F("status", &LspStatus::status))

MODEL_RECORD(HealthResponse, F("healthy", &HealthResponse::healthy),
             F("version", &HealthResponse::version))

MODEL_RECORD(Pty, F("id", &Pty::id), F("title", &Pty::title),
             F("command", &Pty::command), F("args", &Pty::args),
             F("cwd", &Pty::cwd), F("status", &Pty::status),
             F("pid", &Pty::pid))

MODEL_RECORD(CliInfo, F("id", &CliInfo::id),
             F("requestID", &CliInfo::request_id), O("text", &CliInfo::text),
             O("exitCode", &CliInfo::exit_code), O("finish", &CliInfo::finish))

MODEL_RECORD(CliPartInfo, F("id", &CliPartInfo::id),
             F("requestID", &CliPartInfo::request_id),
             F("type", &CliPartInfo::type), F("text", &CliPartInfo::text))

// ---------------------------------------------------------------------------
// Unions

namespace {
// The numbers are positions in SessionStatus::value, where 0 is the empty std::monostate. Retry is
// 2 and busy is 3, following the variant and not the order of the field tables above; swapping
// them would pair "busy" with SessionStatusRetry.
constexpr TagAlt kSessionStatusTags[] = {
    {"idle", 1}, {"retry", 2}, {"busy", 3}};
// Positions 1 to 5 in McpStatus::value. An alternative inserted in the middle of the variant
// shifts the later ones, and these numbers have to move with it.
constexpr TagAlt kMcpStatusTags[] = {{"connected", 1},
                                     {"disabled", 2},
                                     {"failed", 3},
                                     {"needs_auth", 4},
                                     {"needs_client_registration", 5}};
}  // namespace

// For an object with type "retry" and attempt 2, out.type receives "retry" and out.value the
// alternative at position 2, a SessionStatusRetry whose attempt is 2.
base::Status Read(const JsonValue& v, SessionStatus& out) {
  return internal::ReadUnion(v, "type", out.type, out.value, kSessionStatusTags,
                             "unknown session status type: ");
}
// Only the variant is passed on; the outer type string plays no part in the output. The tag that
// is written is the type member of the held alternative, so a SessionStatusIdle built by hand must
// carry "idle" itself.
void Write(JsonWriter& w, const SessionStatus& v) {
  internal::WriteVariant(w, v.value, "empty SessionStatus union");
}
// Decodes into this object in place and reports through the status, so check that before using
// value.
base::Status SessionStatus::UnmarshalJSON(std::string_view text) {
  return DecodeInto(text, *this);
}
// Encoding can fail: a default-constructed SessionStatus holds std::monostate, the case the "empty
// SessionStatus union" text is for.
base::Result<std::string> SessionStatus::MarshalJSON() const {
  return Encode(*this);
}

// The tag key here is "status", not "type". An object with status "failed" and error "x" selects
// position 3, a McpStatusFailed whose error is "x".
base::Status Read(const JsonValue& v, McpStatus& out) {
  return internal::ReadUnion(v, "status", out.status, out.value, kMcpStatusTags,
                             "unknown mcp status: ");
}
// As with SessionStatus, the text written for "status" comes from the held alternative, so
// changing the outer status member alone has no effect on the output.
void Write(JsonWriter& w, const McpStatus& v) {
  internal::WriteVariant(w, v.value, "empty McpStatus union");
}
// After a successful decode get<McpStatusFailed>() gives a pointer if that alternative was
// selected, and null for the other kinds.
base::Status McpStatus::UnmarshalJSON(std::string_view text) {
  return DecodeInto(text, *this);
}
// The Result has to be checked, since a McpStatus that was never filled has no alternative to
// write.
base::Result<std::string> McpStatus::MarshalJSON() const {
  return Encode(*this);
}

}  // namespace halvorn::clients::rererora::model
