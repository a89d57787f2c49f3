/*
 * Turns the agent's JSON events into typed records and passes them on as the text they arrived in.
 * Macros bind the members of the event records to JSON keys, and a table pairs wire tags with
 * slots of the Event::value variant. Read keeps the raw text, reads the tag, looks it up and
 * decodes the object into the matching slot. Write ignores that slot and emits the kept text, so
 * raw must have been filled before an Event can be written. UnmarshalJSON and MarshalJSON offer
 * the same two directions to callers that hold plain strings.
 */
#include "halvorn/clients/rererora/model/event.h"

#include "halvorn/clients/rererora/model/record_codec.h"

namespace halvorn::clients::rererora::model {

using internal::TagAlt;

// Every event record is {"type", "properties"}.
#define MODEL_EVENT(E) \
  MODEL_RECORD(E, F("type", &E::type), F("properties", &E::properties))

// An event with its own payload layout gets two bindings: one for the nested Properties, then the
// envelope that refers to it. Events bound by MODEL_EVENT alone, such as EventProjectUpdated, take
// the codec of their properties type from elsewhere. The quoted strings are the wire keys and keep
// the agent's spelling, so session_id is read from "sessionID" and exit_code from "exitCode".
// Renaming a C++ member leaves the wire format alone, while changing a quoted key does not.
MODEL_RECORD(EventServerInstanceDisposed::Properties,
             F("directory",
               &EventServerInstanceDisposed::Properties::directory))
MODEL_EVENT(EventServerInstanceDisposed)
MODEL_EVENT(EventServerConnected)
MODEL_EVENT(EventGlobalDisposed)
MODEL_RECORD(EventInstallationUpdated::Properties,
             F("version", &EventInstallationUpdated::Properties::version))
MODEL_EVENT(EventInstallationUpdated)
MODEL_RECORD(EventInstallationUpdateAvailable::Properties,
             F("version",
               &EventInstallationUpdateAvailable::Properties::version))
MODEL_EVENT(EventInstallationUpdateAvailable)
MODEL_EVENT(EventProjectUpdated)
MODEL_RECORD(EventLspClientDiagnostics::Properties,
             F("serverID", &EventLspClientDiagnostics::Properties::server_id),
             F("path", &EventLspClientDiagnostics::Properties::path))
MODEL_EVENT(EventLspClientDiagnostics)
MODEL_EVENT(EventLspUpdated)
MODEL_RECORD(EventMessageUpdated::Properties,
             F("info", &EventMessageUpdated::Properties::info))
MODEL_EVENT(EventMessageUpdated)
MODEL_RECORD(EventMessageRemoved::Properties,
             F("sessionID", &EventMessageRemoved::Properties::session_id),
             F("messageID", &EventMessageRemoved::Properties::message_id))
MODEL_EVENT(EventMessageRemoved)
MODEL_RECORD(EventMessagePartUpdated::Properties,
             F("part", &EventMessagePartUpdated::Properties::part),
             O("delta", &EventMessagePartUpdated::Properties::delta))
MODEL_EVENT(EventMessagePartUpdated)
MODEL_RECORD(EventMessagePartDelta::Properties,
             F("sessionID", &EventMessagePartDelta::Properties::session_id),
             F("messageID", &EventMessagePartDelta::Properties::message_id),
             F("partID", &EventMessagePartDelta::Properties::part_id),
             F("delta", &EventMessagePartDelta::Properties::delta),
             F("isFirstResponseToken",
               &EventMessagePartDelta::Properties::is_first_response_token),
             F("requestID", &EventMessagePartDelta::Properties::request_id))
MODEL_EVENT(EventMessagePartDelta)
MODEL_RECORD(EventMessagePartRemoved::Properties,
             F("sessionID", &EventMessagePartRemoved::Properties::session_id),
             F("messageID", &EventMessagePartRemoved::Properties::message_id),
             F("partID", &EventMessagePartRemoved::Properties::part_id))
MODEL_EVENT(EventMessagePartRemoved)
MODEL_EVENT(EventPermissionAsked)
MODEL_RECORD(EventPermissionReplied::Properties,
             F("sessionID", &EventPermissionReplied::Properties::session_id),
             F("permissionID",
               &EventPermissionReplied::Properties::permission_id),
             F("response", &EventPermissionReplied::Properties::response))
MODEL_EVENT(EventPermissionReplied)
MODEL_EVENT(EventQuestionAsked)
MODEL_RECORD(EventQuestionReplied::Properties,
             F("sessionID", &EventQuestionReplied::Properties::session_id),
             F("questionID", &EventQuestionReplied::Properties::question_id))
MODEL_EVENT(EventQuestionReplied)
MODEL_RECORD(EventQuestionRejected::Properties,
             F("sessionID", &EventQuestionRejected::Properties::session_id),
             F("questionID", &EventQuestionRejected::Properties::question_id))
MODEL_EVENT(EventQuestionRejected)
MODEL_RECORD(EventSessionStatus::Properties,
             F("sessionID", &EventSessionStatus::Properties::session_id),
             F("status", &EventSessionStatus::Properties::status))
MODEL_EVENT(EventSessionStatus)
MODEL_RECORD(EventSessionIdle::Properties,
             F("sessionID", &EventSessionIdle::Properties::session_id))
MODEL_EVENT(EventSessionIdle)
MODEL_RECORD(EventSessionCompacted::Properties,
             F("sessionID", &EventSessionCompacted::Properties::session_id))
MODEL_EVENT(EventSessionCompacted)
MODEL_RECORD(EventFileEdited::Properties,
             F("file", &EventFileEdited::Properties::file))
MODEL_EVENT(EventFileEdited)
MODEL_RECORD(EventTodoUpdated::Properties,
             F("sessionID", &EventTodoUpdated::Properties::session_id),
             F("todos", &EventTodoUpdated::Properties::todos))
MODEL_EVENT(EventTodoUpdated)
MODEL_RECORD(EventCommandExecuted::Properties,
             F("name", &EventCommandExecuted::Properties::name),
             F("sessionID", &EventCommandExecuted::Properties::session_id),
             F("arguments", &EventCommandExecuted::Properties::arguments),
             F("messageID", &EventCommandExecuted::Properties::message_id))
MODEL_EVENT(EventCommandExecuted)
MODEL_RECORD(EventSessionCreated::Properties,
             F("info", &EventSessionCreated::Properties::info))
MODEL_EVENT(EventSessionCreated)
MODEL_RECORD(EventSessionUpdated::Properties,
             F("info", &EventSessionUpdated::Properties::info))
MODEL_EVENT(EventSessionUpdated)
MODEL_RECORD(EventSessionDeleted::Properties,
             F("info", &EventSessionDeleted::Properties::info))
MODEL_EVENT(EventSessionDeleted)
MODEL_RECORD(EventSessionDiff::Properties,
             F("sessionID", &EventSessionDiff::Properties::session_id),
             F("diff", &EventSessionDiff::Properties::diff))
MODEL_EVENT(EventSessionDiff)
MODEL_RECORD(EventSessionError::Properties,
             O("sessionID", &EventSessionError::Properties::session_id),
             O("error", &EventSessionError::Properties::error))
MODEL_EVENT(EventSessionError)
MODEL_RECORD(EventFileWatcherUpdated::Properties,
             F("file", &EventFileWatcherUpdated::Properties::file),
             F("event", &EventFileWatcherUpdated::Properties::event))
MODEL_EVENT(EventFileWatcherUpdated)
MODEL_RECORD(EventVcsBranchUpdated::Properties,
             O("branch", &EventVcsBranchUpdated::Properties::branch))
MODEL_EVENT(EventVcsBranchUpdated)
MODEL_EVENT(EventMcpToolsChanged)
MODEL_EVENT(EventMcpBrowserOpenFailed)
MODEL_RECORD(EventWorkspaceReady::Properties,
             F("id", &EventWorkspaceReady::Properties::id))
MODEL_EVENT(EventWorkspaceReady)
MODEL_RECORD(EventWorkspaceFailed::Properties,
             F("id", &EventWorkspaceFailed::Properties::id),
             F("error", &EventWorkspaceFailed::Properties::error))
MODEL_EVENT(EventWorkspaceFailed)
MODEL_RECORD(EventWorktreeReady::Properties,
             F("directory", &EventWorktreeReady::Properties::directory))
MODEL_EVENT(EventWorktreeReady)
MODEL_RECORD(EventWorktreeFailed::Properties,
             F("error", &EventWorktreeFailed::Properties::error))
MODEL_EVENT(EventWorktreeFailed)
MODEL_RECORD(EventTuiPromptAppend::Properties,
             F("text", &EventTuiPromptAppend::Properties::text))
MODEL_EVENT(EventTuiPromptAppend)
MODEL_RECORD(EventTuiCommandExecute::Properties,
             F("command", &EventTuiCommandExecute::Properties::command))
MODEL_EVENT(EventTuiCommandExecute)
MODEL_RECORD(EventTuiToastShow::Properties,
             O("title", &EventTuiToastShow::Properties::title),
             F("message", &EventTuiToastShow::Properties::message),
             F("variant", &EventTuiToastShow::Properties::variant),
             O("duration", &EventTuiToastShow::Properties::duration))
MODEL_EVENT(EventTuiToastShow)
MODEL_RECORD(EventTuiSessionSelect::Properties,
             F("sessionID", &EventTuiSessionSelect::Properties::session_id))
MODEL_EVENT(EventTuiSessionSelect)
MODEL_RECORD(EventPtyCreated::Properties,
             F("info", &EventPtyCreated::Properties::info))
MODEL_EVENT(EventPtyCreated)
MODEL_RECORD(EventPtyUpdated::Properties,
             F("info", &EventPtyUpdated::Properties::info))
MODEL_EVENT(EventPtyUpdated)
MODEL_RECORD(EventPtyExited::Properties,
             F("id", &EventPtyExited::Properties::id),
             F("exitCode", &EventPtyExited::Properties::exit_code))
MODEL_EVENT(EventPtyExited)
MODEL_RECORD(EventPtyDeleted::Properties,
             F("id", &EventPtyDeleted::Properties::id))
MODEL_EVENT(EventPtyDeleted)
MODEL_RECORD(EventCliCreated::Properties,
             F("info", &EventCliCreated::Properties::info))
MODEL_EVENT(EventCliCreated)
MODEL_RECORD(EventCliPartUpdated::Properties,
             F("part", &EventCliPartUpdated::Properties::part))
MODEL_EVENT(EventCliPartUpdated)
MODEL_RECORD(EventCliUpdated::Properties,
             F("info", &EventCliUpdated::Properties::info))
MODEL_EVENT(EventCliUpdated)

#undef MODEL_EVENT

MODEL_RECORD(GlobalEvent, F("directory", &GlobalEvent::directory),
             F("payload", &GlobalEvent::payload))

namespace {

// Matched byte for byte; index = slot in Event::value.
constexpr TagAlt kEventTags[] = {
    {"server.instance.disposed", 1},       // ServerInstanceDisposed
    {"server.connected", 2},               // ServerConnected
    {"global.disposed", 3},                // GlobalDisposed
    {"installation.updated", 4},           // InstallationUpdated
    {"installation.update-available", 5},  // InstallationUpdateAvail
    {"project.updated", 6},                // ProjectUpdated
    {"lsp.client.diagnostics", 7},         // LspClientDiagnostics
    {"lsp.updated", 8},                    // LspUpdated
    {"message.updated", 9},                // MessageUpdated
    {"message.removed", 10},               // MessageRemoved
    {"message.part.updated", 11},          // MessagePartUpdated
    {"message.part.delta", 12},            // MessagePartDelta
    {"message.part.removed", 13},          // MessagePartRemoved
    {"permission.asked", 14},              // PermissionAsked
    {"permission.replied", 15},            // PermissionReplied
    {"question.asked", 16},                // QuestionAsked
    {"question.replied", 17},              // QuestionReplied
    {"question.rejected", 18},             // QuestionRejected
    {"session.status", 19},                // SessionStatus
    {"session.idle", 20},                  // SessionIdle
    {"session.compacted", 21},             // SessionCompacted
    {"file.edited", 22},                   // FileEdited
    {"todo.updated", 23},                  // TodoUpdated
    {"command.executed", 24},              // CommandExecuted
    {"session.created", 25},               // SessionCreated
    {"session.updated", 26},               // SessionUpdated
    {"session.deleted", 27},               // SessionDeleted
    {"session.diff", 28},                  // SessionDiff
    {"session.error", 29},                 // SessionError
    {"file.watcher.updated", 30},          // FileWatcherUpdated
    {"vcs.branch.updated", 31},            // VcsBranchUpdated
    {"mcp.tools.changed", 32},             // McpToolsChanged
    {"mcp.browser.open.failed", 33},       // McpBrowserOpenFailed
    {"workspace.ready", 34},               // WorkspaceReady
    {"workspace.failed", 35},              // WorkspaceFailed
    {"worktree.ready", 36},                // WorktreeReady
    {"worktree.failed", 37},               // WorktreeFailed
    {"tui.prompt.append", 38},             // TuiPromptAppend
    {"tui.command.execute", 39},           // TuiCommandExecute
    {"tui.toast.show", 40},                // TuiToastShow
    {"tui.session.select", 41},            // TuiSessionSelect
    {"pty.created", 42},                   // PtyCreated
    {"pty.updated", 43},                   // PtyUpdated
    {"pty.exited", 44},                    // PtyExited
    {"pty.deleted", 45},                   // PtyDeleted
    {"cli.created", 46},                   // CliCreated
    {"cli.part.updated", 47},              // CliPartUpdated
    {"cli.updated", 48},                   // CliUpdated
};
// The extra one stands for slot 0, which no tag maps to and which means that no record was
// decoded: 48 tags and slot 0 need a variant of 49 alternatives. Adding an event to the variant
// without a table row, or the reverse, stops the build here. Only the count is checked, so the
// pairing of tag and slot has to be kept right by hand. If 25 and 26 were swapped, this would
// still compile, and "session.created" would be decoded as the record meant for "session.updated".
static_assert(std::size(kEventTags) + 1 ==
              std::variant_size_v<decltype(Event::value)>);

}  // namespace

// The text is kept first, so an event that fails to read still has it; an
// event of an unknown kind reads without error and fills no slot.
base::Status Read(const JsonValue& v, Event& out) {
  // Member by member rather than `out = Event{}`: assigning the whole union
  // would instantiate the move assignment of every event record it holds.
  out.type.clear();
  // Destroys whatever record an earlier read left behind and puts the variant back to slot 0
  // before anything can fail. Without this, an Event reused after a "session.idle" would still
  // report index 20 when the next text has an unknown tag or its tag cannot be read, and callers
  // would take the old record for the new one.
  out.value.emplace<0>();
  out.raw.assign(v.raw());
  TRY_STATUS(internal::ReadTag(v, "type", out.type));
  if (size_t i = internal::FindTag(kEventTags, out.type)) {
    return internal::ReadVariant(v, out.value, i);
  }
  // Reached when FindTag gives 0, which can't be confused with a match because the table's slots
  // start at 1. The event then has its received tag in type and its text in raw, while value stays
  // at slot 0. A success status therefore doesn't promise a typed record, and callers need to
  // check value.index() or use std::get_if before touching one. Since tags match byte for byte,
  // "Session.Idle" ends up here too, and the event can still be relayed because writing needs
  // nothing but raw.
  return base::Ok();
}

// Only the received text is ever written: events are relayed, not rebuilt.
void Write(JsonWriter& w, const Event& v) {
  // An empty raw means that no text was ever read into this event, for instance when it was
  // default-constructed or only had type and value set by hand. Nothing is rebuilt from those
  // members, so the write is reported as an invalid argument. The error goes through the writer
  // because this function returns void, and the null fills the place where an enclosing object or
  // array expects a value.
  if (v.raw.empty()) {
    w.Fail(base::Error("empty Event union", &base::kInvalidArgument));
    return w.Null();
  }
  // Keys that the typed records don't list, and events of unknown kinds, survive the relay because
  // the received text is handed over whole. The price is that edits to type or value after a read
  // have no effect on the output: an event read as "session.idle" and then given another record
  // still goes out as "session.idle". Code that needs to send something different must replace raw
  // itself.
  w.Raw(v.raw);
}

// Decodes through Read, then stores the caller's full text over the span that Read kept. The
// assignment comes after decoding because Read sets raw as well and would overwrite an earlier
// copy. It also runs when decoding failed, even if the text was malformed and never got as far as
// Read, so the status is held back until the text is stored. A filled raw is thus no sign of
// success; check the returned status. The text must not be a view into this event's own raw, which
// is rewritten while the view is still in use.
base::Status Event::UnmarshalJSON(std::string_view text) {
  auto st = DecodeInto(text, *this);
  raw.assign(text);
  return st;
}

// Encodes through Write, so after a successful UnmarshalJSON the result comes from the text given
// there and not from the decoded record. An event that never received text yields the
// invalid-argument error instead of a string. One whose decoding failed still holds its text and
// gets past that check, which is why the status of the earlier read matters before relaying.
base::Result<std::string> Event::MarshalJSON() const { return Encode(*this); }

}  // namespace halvorn::clients::rererora::model
