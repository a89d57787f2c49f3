/*
 * Binds the JSON keys of message, part, error and prompt-input records to their C++ members, and
 * reads and writes the unions built from them. Reading a union takes its tag, looks it up in a
 * table to get a variant slot and reads the record of that slot; writing goes by the filled slot.
 * Slot 0 means empty, so the tables count from 1. Part departs from the other unions: a type it
 * does not know is kept as text and written back, where the others return an error. The
 * UnmarshalJSON and MarshalJSON members offer the same codecs to callers that hold plain text.
 */
#include "halvorn/clients/rererora/model/message.h"

#include "halvorn/clients/rererora/model/record_codec.h"

namespace halvorn::clients::rererora::model {

using internal::TagAlt;

// A part record: the four common members, then its own.
#define MODEL_PART(T, ...) \
  MODEL_RECORD_LIST(T, Concat(Schema<PartBase>::kFields, Fields(__VA_ARGS__)))

// ---------------------------------------------------------------------------
// Records used inside parts

MODEL_RECORD(TimeStartEnd, F("start", &TimeStartEnd::start),
             O("end", &TimeStartEnd::end),
             O("compacted", &TimeStartEnd::compacted))

MODEL_RECORD(TimeCreated, F("created", &TimeCreated::created))

MODEL_RECORD(FileItem, F("filename", &FileItem::filename),
             F("path", &FileItem::path))

MODEL_RECORD(SandboxStatus, F("phase", &SandboxStatus::phase),
             F("status", &SandboxStatus::status),
             F("message", &SandboxStatus::message),
             O("failureType", &SandboxStatus::failure_type),
             O("errorDetail", &SandboxStatus::error_detail),
             O("elapsedMs", &SandboxStatus::elapsed_ms))

MODEL_RECORD(FilePartSourceText, F("value", &FilePartSourceText::value),
             F("start", &FilePartSourceText::start),
             F("end", &FilePartSourceText::end))

MODEL_RECORD(Position, F("line", &Position::line),
             F("character", &Position::character))

MODEL_RECORD(Range, F("start", &Range::start), F("end", &Range::end))

MODEL_RECORD(FileSource, F("text", &FileSource::text),
             F("type", &FileSource::type), F("path", &FileSource::path))

MODEL_RECORD(SymbolSource, F("text", &SymbolSource::text),
             F("type", &SymbolSource::type), F("path", &SymbolSource::path),
             F("range", &SymbolSource::range), F("name", &SymbolSource::name),
             F("kind", &SymbolSource::kind))

MODEL_RECORD(ResourceSource, F("text", &ResourceSource::text),
             F("type", &ResourceSource::type),
             F("clientName", &ResourceSource::client_name),
             F("uri", &ResourceSource::uri))

MODEL_RECORD(ToolStatePending, F("status", &ToolStatePending::status),
             F("input", &ToolStatePending::input),
             F("raw", &ToolStatePending::raw))

MODEL_RECORD(ToolStateRunningTime, F("start", &ToolStateRunningTime::start))

MODEL_RECORD(ToolStateRunning, F("status", &ToolStateRunning::status),
             F("input", &ToolStateRunning::input),
             O("title", &ToolStateRunning::title),
             O("metadata", &ToolStateRunning::metadata),
             F("time", &ToolStateRunning::time))

MODEL_RECORD(ToolStateCompleted, F("status", &ToolStateCompleted::status),
             F("input", &ToolStateCompleted::input),
             F("output", &ToolStateCompleted::output),
             F("title", &ToolStateCompleted::title),
             F("metadata", &ToolStateCompleted::metadata),
             F("time", &ToolStateCompleted::time),
             O("attachments", &ToolStateCompleted::attachments))

MODEL_RECORD(ToolStateErrorTime, F("start", &ToolStateErrorTime::start),
             F("end", &ToolStateErrorTime::end))

MODEL_RECORD(ToolStateError, F("status", &ToolStateError::status),
             F("input", &ToolStateError::input),
             F("error", &ToolStateError::error),
             O("metadata", &ToolStateError::metadata),
             F("time", &ToolStateError::time))

// ---------------------------------------------------------------------------
// Assistant message errors

MODEL_RECORD(APIErrorData, F("message", &APIErrorData::message),
             O("statusCode", &APIErrorData::status_code),
             F("isRetryable", &APIErrorData::is_retryable),
             O("responseHeaders", &APIErrorData::response_headers),
             O("responseBody", &APIErrorData::response_body),
             O("metadata", &APIErrorData::metadata))
MODEL_RECORD(APIError, F("name", &APIError::name), F("data", &APIError::data))

MODEL_RECORD(ProviderAuthErrorData,
             F("providerID", &ProviderAuthErrorData::provider_id),
             F("message", &ProviderAuthErrorData::message))
MODEL_RECORD(ProviderAuthError, F("name", &ProviderAuthError::name),
             F("data", &ProviderAuthError::data))

MODEL_RECORD(MessageErrorData, F("message", &MessageErrorData::message))
MODEL_RECORD(UnknownError, F("name", &UnknownError::name),
             F("data", &UnknownError::data))
MODEL_RECORD(MessageAbortedError, F("name", &MessageAbortedError::name),
             F("data", &MessageAbortedError::data))
MODEL_RECORD(MessageOutputLengthError,
             F("name", &MessageOutputLengthError::name),
             F("data", &MessageOutputLengthError::data))

MODEL_RECORD(StructuredOutputErrorData,
             F("message", &StructuredOutputErrorData::message),
             F("retries", &StructuredOutputErrorData::retries))
MODEL_RECORD(StructuredOutputError, F("name", &StructuredOutputError::name),
             F("data", &StructuredOutputError::data))

MODEL_RECORD(ContextOverflowErrorData,
             F("message", &ContextOverflowErrorData::message),
             O("responseBody", &ContextOverflowErrorData::response_body))
MODEL_RECORD(ContextOverflowError, F("name", &ContextOverflowError::name),
             F("data", &ContextOverflowError::data))

MODEL_RECORD(MessageTokensCache, F("read", &MessageTokensCache::read),
             F("write", &MessageTokensCache::write))

MODEL_RECORD(MessageTokens, O("total", &MessageTokens::total),
             F("input", &MessageTokens::input),
             F("output", &MessageTokens::output),
             F("reasoning", &MessageTokens::reasoning),
             F("cache", &MessageTokens::cache))

// ---------------------------------------------------------------------------
// Parts

MODEL_FIELDS(PartBase, F("id", &PartBase::id),
             F("sessionID", &PartBase::session_id),
             F("messageID", &PartBase::message_id), F("type", &PartBase::type))

MODEL_PART(TextPart, F("text", &TextPart::text),
           O("synthetic", &TextPart::synthetic),
           O("ignored", &TextPart::ignored), O("time", &TextPart::time),
           O("metadata", &TextPart::metadata))

MODEL_PART(ReasoningPart, F("text", &ReasoningPart::text),
           O("metadata", &ReasoningPart::metadata),
           F("time", &ReasoningPart::time))

MODEL_PART(FilePart, F("mime", &FilePart::mime),
           O("filename", &FilePart::filename), F("url", &FilePart::url),
           O("source", &FilePart::source))

MODEL_PART(ToolPart, F("callID", &ToolPart::call_id),
           F("tool", &ToolPart::tool), F("state", &ToolPart::state),
           O("metadata", &ToolPart::metadata))

MODEL_PART(StepStartPart, O("snapshot", &StepStartPart::snapshot))

MODEL_PART(StepFinishPart, F("reason", &StepFinishPart::reason),
           O("snapshot", &StepFinishPart::snapshot),
           F("cost", &StepFinishPart::cost),
           F("tokens", &StepFinishPart::tokens))

MODEL_PART(SnapshotPart, F("snapshot", &SnapshotPart::snapshot))

MODEL_PART(PatchPart, F("hash", &PatchPart::hash),
           F("files", &PatchPart::files))

MODEL_RECORD(AgentPartSource, F("value", &AgentPartSource::value),
             F("start", &AgentPartSource::start),
             F("end", &AgentPartSource::end))

MODEL_PART(AgentPart, F("name", &AgentPart::name),
           O("source", &AgentPart::source))

MODEL_PART(SubtaskPart, F("prompt", &SubtaskPart::prompt),
           F("description", &SubtaskPart::description),
           F("agent", &SubtaskPart::agent), O("model", &SubtaskPart::model),
           O("command", &SubtaskPart::command))

MODEL_PART(RetryPart, F("attempt", &RetryPart::attempt),
           F("error", &RetryPart::error), F("time", &RetryPart::time))

MODEL_PART(CompactionPart, F("auto", &CompactionPart::automatic),
           O("overflow", &CompactionPart::overflow))

MODEL_PART(FileBlockPart, F("files", &FileBlockPart::files))

MODEL_RECORD_LIST(SandboxPart, Concat(Schema<PartBase>::kFields,
                                      Fields(O("time", &SandboxPart::time)),
                                      Schema<SandboxStatus>::kFields))

MODEL_PART(CardPart, F("cardType", &CardPart::card_type),
           F("data", &CardPart::data), O("title", &CardPart::title),
           O("description", &CardPart::description), O("icon", &CardPart::icon),
           O("imageUrl", &CardPart::image_url),
           O("actions", &CardPart::actions), O("status", &CardPart::status),
           O("errorMessage", &CardPart::error_message),
           O("priority", &CardPart::priority),
           O("expiresAt", &CardPart::expires_at),
           O("display", &CardPart::display), O("version", &CardPart::version),
           O("metadata", &CardPart::metadata))

MODEL_PART(SkillPart, F("name", &SkillPart::name),
           F("description", &SkillPart::description))

#undef MODEL_PART

// ---------------------------------------------------------------------------
// Messages

MODEL_RECORD(ModelRef, F("providerID", &ModelRef::provider_id),
             F("modelID", &ModelRef::model_id))

MODEL_RECORD(OutputFormatText, F("type", &OutputFormatText::type))

MODEL_RECORD(OutputFormatJsonSchema, F("type", &OutputFormatJsonSchema::type),
             F("schema", &OutputFormatJsonSchema::schema),
             O("retryCount", &OutputFormatJsonSchema::retry_count))

MODEL_RECORD(UserMessageSummary, O("title", &UserMessageSummary::title),
             O("body", &UserMessageSummary::body),
             F("diffs", &UserMessageSummary::diffs))

MODEL_RECORD(UserMessage, F("id", &UserMessage::id),
             F("sessionID", &UserMessage::session_id),
             F("role", &UserMessage::role), F("time", &UserMessage::time),
             O("format", &UserMessage::format),
             O("summary", &UserMessage::summary),
             F("agent", &UserMessage::agent), F("model", &UserMessage::model),
             O("system", &UserMessage::system), O("tools", &UserMessage::tools),
             O("variant", &UserMessage::variant),
             F("requestID", &UserMessage::request_id))

MODEL_RECORD(AssistantMessageTime, F("created", &AssistantMessageTime::created),
             O("completed", &AssistantMessageTime::completed))

MODEL_RECORD(AssistantMessagePath, F("cwd", &AssistantMessagePath::cwd),
             F("root", &AssistantMessagePath::root))

MODEL_RECORD(AssistantMessage, F("id", &AssistantMessage::id),
             F("sessionID", &AssistantMessage::session_id),
             F("role", &AssistantMessage::role),
             F("time", &AssistantMessage::time),
             O("error", &AssistantMessage::error),
             F("parentID", &AssistantMessage::parent_id),
             F("modelID", &AssistantMessage::model_id),
             F("providerID", &AssistantMessage::provider_id),
             F("mode", &AssistantMessage::mode),
             O("agent", &AssistantMessage::agent),
             F("path", &AssistantMessage::path),
             O("summary", &AssistantMessage::summary),
             F("cost", &AssistantMessage::cost),
             F("tokens", &AssistantMessage::tokens),
             O("structured", &AssistantMessage::structured),
             O("variant", &AssistantMessage::variant),
             O("finish", &AssistantMessage::finish))

MODEL_RECORD(MessageWithParts, F("info", &MessageWithParts::info),
             F("parts", &MessageWithParts::parts))

MODEL_RECORD(SessionPromptResponse, F("info", &SessionPromptResponse::info),
             F("parts", &SessionPromptResponse::parts))

// ---------------------------------------------------------------------------
// Prompt input parts

MODEL_RECORD(TextPartInput, O("id", &TextPartInput::id),
             F("type", &TextPartInput::type), F("text", &TextPartInput::text),
             O("synthetic", &TextPartInput::synthetic),
             O("ignored", &TextPartInput::ignored),
             O("time", &TextPartInput::time),
             O("metadata", &TextPartInput::metadata))

MODEL_RECORD(FilePartInput, O("id", &FilePartInput::id),
             F("type", &FilePartInput::type), F("mime", &FilePartInput::mime),
             O("filename", &FilePartInput::filename),
             F("url", &FilePartInput::url), O("source", &FilePartInput::source))

MODEL_RECORD(SkillPartInput, O("id", &SkillPartInput::id),
             F("type", &SkillPartInput::type), F("name", &SkillPartInput::name),
             F("description", &SkillPartInput::description))

MODEL_RECORD(AgentPartInput, O("id", &AgentPartInput::id),
             F("type", &AgentPartInput::type), F("name", &AgentPartInput::name),
             O("source", &AgentPartInput::source))

MODEL_RECORD(SubtaskPartInput, O("id", &SubtaskPartInput::id),
             F("type", &SubtaskPartInput::type),
             F("prompt", &SubtaskPartInput::prompt),
             F("description", &SubtaskPartInput::description),
             F("agent", &SubtaskPartInput::agent),
             O("model", &SubtaskPartInput::model),
             O("command", &SubtaskPartInput::command))

// ---------------------------------------------------------------------------
// Unions

namespace {

// Each number is the index of an alternative in the union's variant, so the table and the
// variant's order must change together. For example "symbol" selects slot 2; with two alternatives
// swapped but the table left alone, the object would be read as the wrong record.
constexpr TagAlt kFilePartSourceTags[] = {
    {"file", 1}, {"symbol", 2}, {"resource", 3}};
// Looked up by the "status" key, not "type". The slots differ in shape as well as in name: the
// time of a running state lists only a start, while that of an error state lists a start and an
// end.
constexpr TagAlt kToolStateTags[] = {
    {"pending", 1}, {"running", 2}, {"completed", 3}, {"error", 4}};
// Looked up by the "name" key, with the details of each error under "data". "UnknownError" is an
// ordinary entry and no fallback: a name missing from this table makes the read fail instead of
// landing in slot 2.
constexpr TagAlt kErrorTags[] = {{"ProviderAuthError", 1},
                                 {"UnknownError", 2},
                                 {"MessageOutputLengthError", 3},
                                 {"MessageAbortedError", 4},
                                 {"APIError", 5},
                                 {"StructuredOutputError", 6},
                                 {"ContextOverflowError", 7}};
// Seventeen tags share sixteen slots, because "file-import" and "file-export" both lead to 13.
// After reading, the slot cannot tell these two apart; only the type string can. A tag left out of
// this table is not an error for Part, it merely sends the part down the path that keeps its text.
constexpr TagAlt kPartTags[] = {
    {"text", 1},         {"reasoning", 2},    {"file", 3},
    {"tool", 4},         {"step-start", 5},   {"step-finish", 6},
    {"snapshot", 7},     {"patch", 8},        {"agent", 9},
    {"subtask", 10},     {"retry", 11},       {"compaction", 12},
    {"file-import", 13}, {"file-export", 13}, {"sandbox-status", 14},
    {"card", 15},        {"skill", 16}};
// Tags are compared with the wire text, so spelling counts: this one has an underscore, while part
// tags such as "step-start" have a hyphen.
constexpr TagAlt kOutputFormatTags[] = {{"text", 1}, {"json_schema", 2}};
// The tag key is "role" here. With two entries and no fallback, a message with a third role is
// refused as a whole, its parts of common shape included.
constexpr TagAlt kMessageTags[] = {{"user", 1}, {"assistant", 2}};
// Numbered apart from kPartTags, although the words overlap: "file" is 2 here and 3 there, "skill"
// 3 here and 16 there. Passing the wrong table would therefore pick the wrong slot without any
// complaint at the lookup.
constexpr TagAlt kPartInputTags[] = {
    {"text", 1}, {"file", 2}, {"skill", 3}, {"agent", 4}, {"subtask", 5}};

}  // namespace

// The codec of a union that fails on an unrecognised tag, and its
// UnmarshalJSON / MarshalJSON.
#define MODEL_UNION(U, tag_member, tag_key, tags, unknown, empty)           \
  base::Status Read(const JsonValue& v, U& out) {                           \
    return internal::ReadUnion(v, tag_key, out.tag_member, out.value, tags, \
                               unknown);                                    \
  }                                                                         \
  void Write(JsonWriter& w, const U& v) {                                   \
    internal::WriteVariant(w, v.value, empty);                              \
  }                                                                         \
  base::Status U::UnmarshalJSON(std::string_view text) {                    \
    return DecodeInto(text, *this);                                         \
  }                                                                         \
  base::Result<std::string> U::MarshalJSON() const { return Encode(*this); }

// For an object whose type is "symbol", Read stores that word in `type` and fills slot 2 of
// `value`. Write is given only `value`, so changing the union's own tag member has no effect on
// the output; the tag written is the one inside the filled record. A union built by hand must
// therefore set the record's tag too. The last two arguments are the error texts for an unlisted
// tag and for writing an empty union.
MODEL_UNION(FilePartSource, type, "type", kFilePartSourceTags,
            "unknown file part source type: ", "empty FilePartSource union")
MODEL_UNION(ToolState, status, "status", kToolStateTags,
            "unknown tool state status: ", "empty ToolState union")
MODEL_UNION(AssistantMessageError, name, "name", kErrorTags,
            "unknown error name: ", "empty AssistantMessageError union")
MODEL_UNION(OutputFormat, type, "type", kOutputFormatTags,
            "unknown output format type: ", "empty OutputFormat union")
MODEL_UNION(Message, role, "role", kMessageTags,
            "unknown message role: ", "empty Message union")
MODEL_UNION(PartInput, type, "type", kPartInputTags,
            "unknown part input type: ", "empty PartInput union")

#undef MODEL_UNION

// A part of a type this model does not know is kept whole, as text.
base::Status Read(const JsonValue& v, Part& out) {
  // The target may still hold an earlier part. A stale raw would be dangerous together with slot
  // 0, since Write would then emit the old part's text for this one.
  out.raw.clear();
  // Reset before the tag is read, so the type of an earlier part is not carried into this read.
  out.type.clear();
  // Slot 0 is what Write and UnmarshalJSON test for to recognise a part without a typed record.
  // Emptying it first also destroys the earlier record, so pointers obtained from common() before
  // this call are no longer valid.
  out.value.emplace<0>();  // not `out = Part{}`: see Read(Event)
  // If the tag cannot be read, the part is left with slot 0 and no raw text, and a later Write
  // ends in "empty Part union" instead of repeating old data.
  TRY_STATUS(internal::ReadTag(v, "type", out.type));
  // A result of 0 means that the tag is not in the table, which is why no entry may use 0. "skill"
  // gives 16 and enters the branch; an unlisted word such as "x-new" gives 0 and goes on to the
  // text copy below.
  if (size_t i = internal::FindTag(kPartTags, out.type)) {
    // For a known type raw stays empty, so the part is later written from its record and edits to
    // that record take effect, unlike in Event. An error in the record is returned to the caller;
    // there is no falling back to the text.
    return internal::ReadVariant(v, out.value, i);
  }
  // The view points into the text being parsed, so it is copied to let the part outlive that text.
  // For {"type":"x-new","n":1} the type becomes "x-new", raw the whole object and the slot stays
  // 0. The status is still success, so an unknown part does not by itself fail the read of the
  // message that holds it.
  out.raw.assign(v.raw());
  return base::Ok();
}

// Chooses between the kept text and the typed record. Part::type is not consulted in either case,
// so changing it alone does not alter the output.
void Write(JsonWriter& w, const Part& v) {
  // Both conditions count. A filled slot wins over leftover raw text, so a caller may replace an
  // unknown part with a typed record without clearing raw. An empty raw must not go out as is,
  // because it would put nothing where a JSON value belongs.
  if (v.value.index() == 0 && !v.raw.empty()) return w.Raw(v.raw);
  // Reached with a filled slot, or with slot 0 and no text; the message is for the second case.
  internal::WriteVariant(w, v.value, "empty Part union");
}

// Gives access to the id, session id, message id and type without asking which kind of part is
// held. The pointer leads into `value`, so it lasts only until the part is read again, assigned or
// destroyed. Callers must handle null.
const PartBase* Part::common() const {
  // std::visit needs the same return type for every alternative, so the lambda names it. Left to
  // deduction, one branch would yield a pointer to the concrete part and the other a null pointer
  // type, and the call would not compile.
  return std::visit(
      [](const auto& x) -> const PartBase* {
        // decltype(x) is a const reference, for which is_base_of is false; without the decay every
        // part would end up in the null branch. The choice is made at compile time, so an
        // alternative that does not derive from PartBase never has to convert to it, and a new
        // part that does derive is covered without a change here.
        if constexpr (std::is_base_of_v<PartBase, std::decay_t<decltype(x)>>) {
          return &x;
        } else {
          // Taken for the empty slot, and so for a part of unknown type. Its type is still in
          // Part::type, but its ids exist only within the raw text.
          return nullptr;
        }
      },
      value);
}

// Adds one step to the shared decoding, and only for unknown types. On failure the given text is
// not stored, in contrast to Event, which keeps it even then.
base::Status Part::UnmarshalJSON(std::string_view text) {
  // By this point an unknown part already holds the span of its value. With two spaces in front of
  // the object, that span begins at the brace, and the assignment below replaces it with the full
  // text. Known types must be left out of this, so that raw stays empty for them.
  auto st = DecodeInto(text, *this);
  // Kept as given, surrounding white space included.
  if (st && value.index() == 0) raw.assign(text);
  return st;
}

// For an unknown part read on its own this returns the text it was given; one read as an element
// of a list returns just its own span. A part that was never filled has neither record nor text
// and gives the empty-union error.
base::Result<std::string> Part::MarshalJSON() const { return Encode(*this); }

}  // namespace halvorn::clients::rererora::model
