// Agent wire model: the 48 agent event kinds, the `Event` union and the
// `GlobalEvent` envelope of the agent's global event stream.
//
// An Event keeps the exact text it was read from and writes only that text
// back, whatever its kind and whatever was changed in its filled slot; an
// event of a kind not listed here reads without error and fills no slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halvorn/clients/rererora/model/config.h"
#include "halvorn/clients/rererora/model/message.h"
#include "halvorn/clients/rererora/model/session.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::model {

// "server.instance.disposed"
struct EventServerInstanceDisposed {
  // The events below share one shape: `type` holds the wire tag quoted above the struct and
  // `properties` the JSON object beside it. A nested Properties is a separate type for each event,
  // so two with equal members, such as those of session.created and session.updated, cannot be
  // assigned to one another.
  struct Properties {
    std::string directory;
  };
  // Repeats the tag inside the slot. An event built by hand has an empty type here until the
  // caller fills it, since nothing in the struct ties the text to the kind.
  std::string type;
  Properties properties;
};

// "server.connected"
struct EventServerConnected {
  std::string type;
  // No fixed members are modelled for this kind, so its properties are an open map of Any and a
  // lookup has to allow for a missing key.
  Map<Any> properties;
};

// "global.disposed"
struct EventGlobalDisposed {
  std::string type;
  Map<Any> properties;
};

// "installation.updated"
struct EventInstallationUpdated {
  struct Properties {
    std::string version;
  };
  std::string type;
  Properties properties;
};

// "installation.update-available"
struct EventInstallationUpdateAvailable {
  // Has the same single member as installation.updated, so the two are told apart by slot and tag,
  // not by content.
  struct Properties {
    std::string version;
  };
  std::string type;
  Properties properties;
};

// "project.updated"
struct EventProjectUpdated {
  std::string type;
  // The Project is itself the properties object, not wrapped in an `info` member as Session is in
  // session.created.
  Project properties;
};

// "lsp.client.diagnostics"
struct EventLspClientDiagnostics {
  struct Properties {
    // A quoted name beside a member is its JSON key, given where it differs from the C++ name.
    // Renaming the member is harmless to the wire, changing the key is not.
    std::string server_id;  // "serverID"
    std::string path;
  };
  std::string type;
  Properties properties;
};

// "lsp.updated"
struct EventLspUpdated {
  std::string type;
  Map<Any> properties;
};

// "message.updated"
struct EventMessageUpdated {
  struct Properties {
    // Message is a union by role whose reader returns an error for a role other than "user" or
    // "assistant". The tolerance for unknown event kinds does not extend to this inner tag.
    Message info;
  };
  std::string type;
  Properties properties;
};

// "message.removed"
struct EventMessageRemoved {
  struct Properties {
    std::string session_id;  // "sessionID"
    std::string message_id;  // "messageID"
  };
  std::string type;
  Properties properties;
};

// "message.part.updated"
struct EventMessagePartUpdated {
  struct Properties {
    // Unlike Message, a Part of an unknown type reads without error and is kept as text. This
    // event can therefore be filled while its part holds no typed record; Part::common() returns
    // null in that case, so check it first.
    Part part;
    // Being a plain string, it cannot tell an absent delta from an empty one.
    std::string delta;  // omit
  };
  std::string type;
  Properties properties;
};

// "message.part.delta"
struct EventMessagePartDelta {
  // Carries ids and text but no Part, in contrast to message.part.updated. Whoever applies the
  // delta has to find the part by these ids and cope with not having it.
  struct Properties {
    std::string session_id;  // "sessionID"
    std::string message_id;  // "messageID"
    std::string part_id;     // "partID"
    std::string delta;
    // The initializer matters: without it a default-initialized Properties would leave the bool
    // indeterminate.
    bool is_first_response_token = false;  // "isFirstResponseToken"
    std::string request_id;                // "requestID"
  };
  std::string type;
  Properties properties;
};

// "message.part.removed"
struct EventMessagePartRemoved {
  struct Properties {
    std::string session_id;  // "sessionID"
    std::string message_id;  // "messageID"
    std::string part_id;     // "partID"
  };
  std::string type;
  Properties properties;
};

// "permission.asked"
struct EventPermissionAsked {
  std::string type;
  // The request is the properties object itself, so its members are reached directly, while
  // permission.replied has a small Properties of its own.
  PermissionRequest properties;
};

// "permission.replied"
struct EventPermissionReplied {
  struct Properties {
    std::string session_id;     // "sessionID"
    std::string permission_id;  // "permissionID"
    // Held as free text with no enumeration behind it, so code that branches on it needs a case
    // for values it does not expect.
    std::string response;
  };
  std::string type;
  Properties properties;
};

// "question.asked"
struct EventQuestionAsked {
  std::string type;
  QuestionRequest properties;
};

// "question.replied"
struct EventQuestionReplied {
  // Names the question but has no member for the answer. question.rejected has the same two
  // members, so the outcome must be taken from the event kind.
  struct Properties {
    std::string session_id;   // "sessionID"
    std::string question_id;  // "questionID"
  };
  std::string type;
  Properties properties;
};

// "question.rejected"
struct EventQuestionRejected {
  struct Properties {
    std::string session_id;   // "sessionID"
    std::string question_id;  // "questionID"
  };
  std::string type;
  Properties properties;
};

// "session.status"
struct EventSessionStatus {
  struct Properties {
    std::string session_id;  // "sessionID"
    SessionStatus status;
  };
  std::string type;
  Properties properties;
};

// "session.idle"
struct EventSessionIdle {
  // Only the id is modelled, with no SessionStatus as in session.status; the idle state is
  // expressed by the kind of event alone.
  struct Properties {
    std::string session_id;  // "sessionID"
  };
  std::string type;
  Properties properties;
};

// "session.compacted"
struct EventSessionCompacted {
  struct Properties {
    std::string session_id;  // "sessionID"
  };
  std::string type;
  Properties properties;
};

// "file.edited"
struct EventFileEdited {
  struct Properties {
    std::string file;
  };
  std::string type;
  Properties properties;
};

// "todo.updated"
struct EventTodoUpdated {
  struct Properties {
    std::string session_id;  // "sessionID"
    // Nothing beside the list says which entries changed, so a consumer that needs the difference
    // has to compare with the list it held before.
    List<Todo> todos;
  };
  std::string type;
  Properties properties;
};

// "command.executed"
struct EventCommandExecuted {
  struct Properties {
    std::string name;
    std::string session_id;  // "sessionID"
    std::string arguments;
    std::string message_id;  // "messageID"
  };
  std::string type;
  Properties properties;
};

// "session.created"
struct EventSessionCreated {
  struct Properties {
    Session info;
  };
  std::string type;
  Properties properties;
};

// "session.updated"
struct EventSessionUpdated {
  struct Properties {
    Session info;
  };
  std::string type;
  Properties properties;
};

// "session.deleted"
struct EventSessionDeleted {
  struct Properties {
    // There is no separate session_id here, unlike in most session events; the id of the deleted
    // session has to be taken from the Session in `info`.
    Session info;
  };
  std::string type;
  Properties properties;
};

// "session.diff"
struct EventSessionDiff {
  struct Properties {
    std::string session_id;  // "sessionID"
    List<FileDiff> diff;
  };
  std::string type;
  Properties properties;
};

// "session.error"
struct EventSessionError {
  struct Properties {
    // May be empty, so a handler must not assume that the error can be assigned to a session.
    std::string session_id;                      // "sessionID", omit
    // The optional separates "no error given" from an error that is present. A present one is a
    // union by name, whose reader fails on a name outside its table.
    std::optional<AssistantMessageError> error;  // omit
  };
  std::string type;
  Properties properties;
};

// "file.watcher.updated"
struct EventFileWatcherUpdated {
  struct Properties {
    std::string file;
    // Plain text from the wire, unrelated to the Event union below; no set of permitted values is
    // enforced by this type.
    std::string event;
  };
  std::string type;
  Properties properties;
};

// "vcs.branch.updated"
struct EventVcsBranchUpdated {
  struct Properties {
    // Empty stands for a missing branch as well, so test for that before using it as a name.
    std::string branch;  // omit
  };
  std::string type;
  Properties properties;
};

// "mcp.tools.changed"
struct EventMcpToolsChanged {
  std::string type;
  Map<Any> properties;
};

// "mcp.browser.open.failed"
struct EventMcpBrowserOpenFailed {
  std::string type;
  Map<Any> properties;
};

// "workspace.ready"
struct EventWorkspaceReady {
  struct Properties {
    std::string id;
  };
  std::string type;
  Properties properties;
};

// "workspace.failed"
struct EventWorkspaceFailed {
  struct Properties {
    std::string id;
    std::string error;
  };
  std::string type;
  Properties properties;
};

// "worktree.ready"
struct EventWorktreeReady {
  struct Properties {
    std::string directory;
  };
  std::string type;
  Properties properties;
};

// "worktree.failed"
struct EventWorktreeFailed {
  struct Properties {
    // Only the error text is modelled: neither an id, as in workspace.failed, nor the directory
    // that worktree.ready carries.
    std::string error;
  };
  std::string type;
  Properties properties;
};

// "tui.prompt.append"
struct EventTuiPromptAppend {
  struct Properties {
    std::string text;
  };
  std::string type;
  Properties properties;
};

// "tui.command.execute"
struct EventTuiCommandExecute {
  struct Properties {
    std::string command;
  };
  std::string type;
  Properties properties;
};

// "tui.toast.show"
struct EventTuiToastShow {
  struct Properties {
    std::string title;  // omit
    std::string message;
    // An ordinary string on the wire; it has nothing to do with std::variant.
    std::string variant;
    // Optional, so that an explicit 0 stays distinct from no duration at all.
    std::optional<int64_t> duration;  // omit
  };
  std::string type;
  Properties properties;
};

// "tui.session.select"
struct EventTuiSessionSelect {
  struct Properties {
    std::string session_id;  // "sessionID"
  };
  std::string type;
  Properties properties;
};

// "pty.created"
struct EventPtyCreated {
  struct Properties {
    Pty info;
  };
  std::string type;
  Properties properties;
};

// "pty.updated"
struct EventPtyUpdated {
  struct Properties {
    Pty info;
  };
  std::string type;
  Properties properties;
};

// "pty.exited"
struct EventPtyExited {
  struct Properties {
    // Created and updated events carry a whole Pty, but exit and deletion carry only this id, so
    // any other detail must come from what the consumer kept earlier.
    std::string id;
    // Starts at 0, which is also a usual exit code for success, so a zero alone does not prove
    // that a code was received.
    int64_t exit_code = 0;  // "exitCode"
  };
  std::string type;
  Properties properties;
};

// "pty.deleted"
struct EventPtyDeleted {
  struct Properties {
    std::string id;
  };
  std::string type;
  Properties properties;
};

// "cli.created"
struct EventCliCreated {
  struct Properties {
    CliInfo info;
  };
  std::string type;
  Properties properties;
};

// "cli.part.updated"
struct EventCliPartUpdated {
  struct Properties {
    // CliPartInfo is a different type from the Part in message.part.updated, so Part::common() and
    // the part slots do not apply here.
    CliPartInfo part;
  };
  std::string type;
  Properties properties;
};

// "cli.updated"
struct EventCliUpdated {
  struct Properties {
    CliInfo info;
  };
  std::string type;
  Properties properties;
};

// Union by "type", one slot per kind in the order above.
struct Event {
  // For a kind that is not listed, `value` stays empty and this string is the only parsed piece of
  // the event left to look at.
  std::string type;  // the tag as read
  // An owned copy, so the event can outlive the buffer it was read from. Filling `value` by hand
  // leaves this empty, and MarshalJSON then reports an empty union even though a slot is filled.
  std::string raw;   // the text the event was read from
  // Slot 0 is the empty state and the 48 kinds take slots 1 to 48: EventServerInstanceDisposed is
  // 1, EventMessageUpdated 9 and EventCliUpdated 48. Inserting a kind in the middle shifts the
  // index of each one after it, so code that selects by number must change with it. The active
  // slot is stored inline, which makes an Event at least as large as its largest kind; prefer
  // passing it by reference.
  std::variant<
      std::monostate, EventServerInstanceDisposed, EventServerConnected,
      EventGlobalDisposed, EventInstallationUpdated,
      EventInstallationUpdateAvailable, EventProjectUpdated,
      EventLspClientDiagnostics, EventLspUpdated, EventMessageUpdated,
      EventMessageRemoved, EventMessagePartUpdated, EventMessagePartDelta,
      EventMessagePartRemoved, EventPermissionAsked, EventPermissionReplied,
      EventQuestionAsked, EventQuestionReplied, EventQuestionRejected,
      EventSessionStatus, EventSessionIdle, EventSessionCompacted,
      EventFileEdited, EventTodoUpdated, EventCommandExecuted,
      EventSessionCreated, EventSessionUpdated, EventSessionDeleted,
      EventSessionDiff, EventSessionError, EventFileWatcherUpdated,
      EventVcsBranchUpdated, EventMcpToolsChanged, EventMcpBrowserOpenFailed,
      EventWorkspaceReady, EventWorkspaceFailed, EventWorktreeReady,
      EventWorktreeFailed, EventTuiPromptAppend, EventTuiCommandExecute,
      EventTuiToastShow, EventTuiSessionSelect, EventPtyCreated,
      EventPtyUpdated, EventPtyExited, EventPtyDeleted, EventCliCreated,
      EventCliPartUpdated, EventCliUpdated>
      value;

  // Returns null when another slot is filled or none is, so the result doubles as the kind test. A
  // T that is not an alternative does not compile. The pointer leads into `value` and is dead once
  // a different event is read into this object or the object goes away.
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  // Keeps the given text as `raw`, also when reading it fails.
  base::Status UnmarshalJSON(std::string_view text);
  // The raw text; "empty Event union" when there is none.
  base::Result<std::string> MarshalJSON() const;
};

// One item of the agent's global event stream.
struct GlobalEvent {
  // Stands outside the payload, so it is present even for kinds whose properties name no
  // directory, such as worktree.failed.
  std::string directory;  // the directory the event belongs to
  // Held by value with its own `raw`, so a kind that is not listed can still travel inside the
  // envelope.
  Event payload;
};

// A nested Properties needs its own line beside that of its event, since it is a distinct type.
// Events whose properties are a map or a shared record, such as EventServerConnected and
// EventProjectUpdated, have a single line. A new kind needs its lines here as well as a slot in
// the variant.
MODEL_DECLARE_CODEC(EventServerInstanceDisposed::Properties)
MODEL_DECLARE_CODEC(EventServerInstanceDisposed)
MODEL_DECLARE_CODEC(EventServerConnected)
MODEL_DECLARE_CODEC(EventGlobalDisposed)
MODEL_DECLARE_CODEC(EventInstallationUpdated::Properties)
MODEL_DECLARE_CODEC(EventInstallationUpdated)
MODEL_DECLARE_CODEC(EventInstallationUpdateAvailable::Properties)
MODEL_DECLARE_CODEC(EventInstallationUpdateAvailable)
MODEL_DECLARE_CODEC(EventProjectUpdated)
MODEL_DECLARE_CODEC(EventLspClientDiagnostics::Properties)
MODEL_DECLARE_CODEC(EventLspClientDiagnostics)
MODEL_DECLARE_CODEC(EventLspUpdated)
MODEL_DECLARE_CODEC(EventMessageUpdated::Properties)
MODEL_DECLARE_CODEC(EventMessageUpdated)
MODEL_DECLARE_CODEC(EventMessageRemoved::Properties)
MODEL_DECLARE_CODEC(EventMessageRemoved)
MODEL_DECLARE_CODEC(EventMessagePartUpdated::Properties)
MODEL_DECLARE_CODEC(EventMessagePartUpdated)
MODEL_DECLARE_CODEC(EventMessagePartDelta::Properties)
MODEL_DECLARE_CODEC(EventMessagePartDelta)
MODEL_DECLARE_CODEC(EventMessagePartRemoved::Properties)
MODEL_DECLARE_CODEC(EventMessagePartRemoved)
MODEL_DECLARE_CODEC(EventPermissionAsked)
MODEL_DECLARE_CODEC(EventPermissionReplied::Properties)
MODEL_DECLARE_CODEC(EventPermissionReplied)
MODEL_DECLARE_CODEC(EventQuestionAsked)
MODEL_DECLARE_CODEC(EventQuestionReplied::Properties)
MODEL_DECLARE_CODEC(EventQuestionReplied)
MODEL_DECLARE_CODEC(EventQuestionRejected::Properties)
MODEL_DECLARE_CODEC(EventQuestionRejected)
MODEL_DECLARE_CODEC(EventSessionStatus::Properties)
MODEL_DECLARE_CODEC(EventSessionStatus)
MODEL_DECLARE_CODEC(EventSessionIdle::Properties)
MODEL_DECLARE_CODEC(EventSessionIdle)
MODEL_DECLARE_CODEC(EventSessionCompacted::Properties)
MODEL_DECLARE_CODEC(EventSessionCompacted)
MODEL_DECLARE_CODEC(EventFileEdited::Properties)
MODEL_DECLARE_CODEC(EventFileEdited)
MODEL_DECLARE_CODEC(EventTodoUpdated::Properties)
MODEL_DECLARE_CODEC(EventTodoUpdated)
MODEL_DECLARE_CODEC(EventCommandExecuted::Properties)
MODEL_DECLARE_CODEC(EventCommandExecuted)
MODEL_DECLARE_CODEC(EventSessionCreated::Properties)
MODEL_DECLARE_CODEC(EventSessionCreated)
MODEL_DECLARE_CODEC(EventSessionUpdated::Properties)
MODEL_DECLARE_CODEC(EventSessionUpdated)
MODEL_DECLARE_CODEC(EventSessionDeleted::Properties)
MODEL_DECLARE_CODEC(EventSessionDeleted)
MODEL_DECLARE_CODEC(EventSessionDiff::Properties)
MODEL_DECLARE_CODEC(EventSessionDiff)
MODEL_DECLARE_CODEC(EventSessionError::Properties)
MODEL_DECLARE_CODEC(EventSessionError)
MODEL_DECLARE_CODEC(EventFileWatcherUpdated::Properties)
MODEL_DECLARE_CODEC(EventFileWatcherUpdated)
MODEL_DECLARE_CODEC(EventVcsBranchUpdated::Properties)
MODEL_DECLARE_CODEC(EventVcsBranchUpdated)
MODEL_DECLARE_CODEC(EventMcpToolsChanged)
MODEL_DECLARE_CODEC(EventMcpBrowserOpenFailed)
MODEL_DECLARE_CODEC(EventWorkspaceReady::Properties)
MODEL_DECLARE_CODEC(EventWorkspaceReady)
MODEL_DECLARE_CODEC(EventWorkspaceFailed::Properties)
MODEL_DECLARE_CODEC(EventWorkspaceFailed)
MODEL_DECLARE_CODEC(EventWorktreeReady::Properties)
MODEL_DECLARE_CODEC(EventWorktreeReady)
MODEL_DECLARE_CODEC(EventWorktreeFailed::Properties)
MODEL_DECLARE_CODEC(EventWorktreeFailed)
MODEL_DECLARE_CODEC(EventTuiPromptAppend::Properties)
MODEL_DECLARE_CODEC(EventTuiPromptAppend)
MODEL_DECLARE_CODEC(EventTuiCommandExecute::Properties)
MODEL_DECLARE_CODEC(EventTuiCommandExecute)
MODEL_DECLARE_CODEC(EventTuiToastShow::Properties)
MODEL_DECLARE_CODEC(EventTuiToastShow)
MODEL_DECLARE_CODEC(EventTuiSessionSelect::Properties)
MODEL_DECLARE_CODEC(EventTuiSessionSelect)
MODEL_DECLARE_CODEC(EventPtyCreated::Properties)
MODEL_DECLARE_CODEC(EventPtyCreated)
MODEL_DECLARE_CODEC(EventPtyUpdated::Properties)
MODEL_DECLARE_CODEC(EventPtyUpdated)
MODEL_DECLARE_CODEC(EventPtyExited::Properties)
MODEL_DECLARE_CODEC(EventPtyExited)
MODEL_DECLARE_CODEC(EventPtyDeleted::Properties)
MODEL_DECLARE_CODEC(EventPtyDeleted)
MODEL_DECLARE_CODEC(EventCliCreated::Properties)
MODEL_DECLARE_CODEC(EventCliCreated)
MODEL_DECLARE_CODEC(EventCliPartUpdated::Properties)
MODEL_DECLARE_CODEC(EventCliPartUpdated)
MODEL_DECLARE_CODEC(EventCliUpdated::Properties)
MODEL_DECLARE_CODEC(EventCliUpdated)
MODEL_DECLARE_CODEC(Event)
MODEL_DECLARE_CODEC(GlobalEvent)

}  // namespace halvorn::clients::rererora::model
