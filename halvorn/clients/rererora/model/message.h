// Agent wire model: messages, their parts and the unions among them.
//
// A union holds the tag as read and at most one filled alternative; it is
// written by the filled alternative's own writer (so the alternative's own tag
// member is what goes out). `Part` keeps the text of a part with an
// unrecognised type and writes it back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halvorn/clients/rererora/model/session.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::model {

// ---------------------------------------------------------------------------
// Records used inside parts

struct TimeStartEnd {
  double start = 0;
  std::optional<double> end;        // omit
  std::optional<double> compacted;  // omit
};

struct TimeCreated {
  double created = 0;
};

struct FileItem {
  std::string filename;
  std::string path;
};

struct SandboxStatus {
  std::string phase;
  std::string status;
  std::string message;
  std::string failure_type;  // "failureType", omit
  std::string error_detail;  // "errorDetail", omit
  int64_t elapsed_ms = 0;    // "elapsedMs", omit
};

struct FilePartSourceText {
  std::string value;
  int64_t start = 0;
  int64_t end = 0;
};

struct Position {
  int64_t line = 0;
  int64_t character = 0;
};

struct Range {
  Position start;
  Position end;
};

struct FileSource {
  FilePartSourceText text;
  std::string type;
  std::string path;
};

struct SymbolSource {
  FilePartSourceText text;
  std::string type;
  std::string path;
  Range range;
  std::string name;
  int64_t kind = 0;
};

struct ResourceSource {
  FilePartSourceText text;
  std::string type;
  std::string client_name;  // "clientName"
  std::string uri;
};

// Union by "type": "file", "symbol", "resource".
struct FilePartSource {
  std::string type;  // the tag as read
  std::variant<std::monostate, FileSource, SymbolSource, ResourceSource> value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

// ---------------------------------------------------------------------------
// Parts. Every part begins with these four members, in this order.

struct PartBase {
  std::string id;
  std::string session_id;  // "sessionID"
  std::string message_id;  // "messageID"
  std::string type;
};

struct FilePart : PartBase {
  std::string mime;
  std::string filename;  // omit
  std::string url;
  std::optional<FilePartSource> source;  // omit
};

struct ToolStatePending {
  std::string status;
  Map<Any> input;
  std::string raw;
};

struct ToolStateRunningTime {
  double start = 0;
};

struct ToolStateRunning {
  std::string status;
  Map<Any> input;
  std::string title;  // omit
  Map<Any> metadata;  // omit
  ToolStateRunningTime time;
};

struct ToolStateCompleted {
  std::string status;
  Map<Any> input;
  std::string output;
  std::string title;
  Map<Any> metadata;  // null when unset
  TimeStartEnd time;
  List<FilePart> attachments;  // omit
};

struct ToolStateErrorTime {
  double start = 0;
  double end = 0;
};

struct ToolStateError {
  std::string status;
  Map<Any> input;
  std::string error;
  Map<Any> metadata;  // omit
  ToolStateErrorTime time;
};

// Union by "status": "pending", "running", "completed", "error".
struct ToolState {
  std::string status;  // the tag as read
  std::variant<std::monostate, ToolStatePending, ToolStateRunning,
               ToolStateCompleted, ToolStateError>
      value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

// The agent's error record (also the error of a RetryPart); not the local web
// service's error type.
struct APIErrorData {
  std::string message;
  std::optional<int64_t> status_code;  // "statusCode", omit
  bool is_retryable = false;           // "isRetryable"
  Map<std::string> response_headers;   // "responseHeaders", omit
  std::string response_body;           // "responseBody", omit
  Map<Any> metadata;                   // omit
};

struct APIError {
  std::string name;
  APIErrorData data;
};

struct ProviderAuthErrorData {
  std::string provider_id;  // "providerID"
  std::string message;
};
struct ProviderAuthError {
  std::string name;
  ProviderAuthErrorData data;
};

// Data of UnknownError and MessageAbortedError.
struct MessageErrorData {
  std::string message;
};
struct UnknownError {
  std::string name;
  MessageErrorData data;
};
struct MessageAbortedError {
  std::string name;
  MessageErrorData data;
};

struct MessageOutputLengthError {
  std::string name;
  Map<Any> data;
};

struct StructuredOutputErrorData {
  std::string message;
  int64_t retries = 0;
};
struct StructuredOutputError {
  std::string name;
  StructuredOutputErrorData data;
};

struct ContextOverflowErrorData {
  std::string message;
  std::string response_body;  // "responseBody", omit
};
struct ContextOverflowError {
  std::string name;
  ContextOverflowErrorData data;
};

// Union by "name".
struct AssistantMessageError {
  std::string name;  // the tag as read
  std::variant<std::monostate, ProviderAuthError, UnknownError,
               MessageOutputLengthError, MessageAbortedError, APIError,
               StructuredOutputError, ContextOverflowError>
      value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

struct MessageTokensCache {
  int64_t read = 0;
  int64_t write = 0;
};

struct MessageTokens {
  std::optional<int64_t> total;  // omit
  int64_t input = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  MessageTokensCache cache;
};

struct TextPart : PartBase {
  std::string text;
  std::optional<bool> synthetic;     // omit
  std::optional<bool> ignored;       // omit
  std::optional<TimeStartEnd> time;  // omit
  Map<Any> metadata;                 // omit
};

struct ReasoningPart : PartBase {
  std::string text;
  Map<Any> metadata;  // omit
  TimeStartEnd time;
};

struct ToolPart : PartBase {
  std::string call_id;  // "callID"
  std::string tool;
  ToolState state;
  Map<Any> metadata;  // omit
};

struct StepStartPart : PartBase {
  std::string snapshot;  // omit
};

struct StepFinishPart : PartBase {
  std::string reason;
  std::string snapshot;  // omit
  double cost = 0;
  MessageTokens tokens;
};

struct SnapshotPart : PartBase {
  std::string snapshot;
};

struct PatchPart : PartBase {
  std::string hash;
  List<std::string> files;
};

struct AgentPartSource {
  std::string value;
  int64_t start = 0;
  int64_t end = 0;
};

struct AgentPart : PartBase {
  std::string name;
  std::optional<AgentPartSource> source;  // omit
};

struct SubtaskPart : PartBase {
  std::string prompt;
  std::string description;
  std::string agent;
  std::string model;    // omit
  std::string command;  // omit
};

struct RetryPart : PartBase {
  int64_t attempt = 0;
  APIError error;
  TimeCreated time;
};

struct CompactionPart : PartBase {
  bool automatic = false;        // "auto"
  std::optional<bool> overflow;  // omit
};

// The "file-import" and "file-export" parts.
struct FileBlockPart : PartBase {
  List<FileItem> files;
};

// "sandbox-status": the common four, "time", then the SandboxStatus members.
struct SandboxPart : PartBase, SandboxStatus {
  std::optional<TimeStartEnd> time;  // omit
};

struct CardPart : PartBase {
  std::string card_type;  // "cardType"
  Map<Any> data;
  std::string title;          // omit
  std::string description;    // omit
  std::string icon;           // omit
  std::string image_url;      // "imageUrl", omit
  Any actions;                // omit
  std::string status;         // omit
  std::string error_message;  // "errorMessage", omit
  std::string priority;       // omit
  int64_t expires_at = 0;     // "expiresAt", omit
  std::string display;        // omit
  int64_t version = 0;        // omit
  Map<Any> metadata;          // omit
};

struct SkillPart : PartBase {
  std::string name;
  std::string description;
};

// Union by "type". FileBlockPart stands for both "file-import" and
// "file-export" (its own `type` tells which). A part of any other type is kept
// as `raw`, the object's text, and written back verbatim.
struct Part {
  std::string raw;
  std::string type;  // the tag as read
  std::variant<std::monostate, TextPart, ReasoningPart, FilePart, ToolPart,
               StepStartPart, StepFinishPart, SnapshotPart, PatchPart,
               AgentPart, SubtaskPart, RetryPart, CompactionPart, FileBlockPart,
               SandboxPart, CardPart, SkillPart>
      value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get() {
    return std::get_if<T>(&value);
  }
  // The common members of the filled alternative, or nullptr.
  const PartBase* common() const;
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

// ---------------------------------------------------------------------------
// Messages

struct ModelRef {
  std::string provider_id;  // "providerID"
  std::string model_id;     // "modelID"
};

struct OutputFormatText {
  std::string type;
};

struct OutputFormatJsonSchema {
  std::string type;
  Map<Any> schema;
  std::optional<int64_t> retry_count;  // "retryCount", omit
};

// Union by "type": "text", "json_schema".
struct OutputFormat {
  std::string type;  // the tag as read
  std::variant<std::monostate, OutputFormatText, OutputFormatJsonSchema> value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

struct UserMessageSummary {
  std::string title;  // omit
  std::string body;   // omit
  List<FileDiff> diffs;
};

struct UserMessage {
  std::string id;
  std::string session_id;  // "sessionID"
  std::string role;
  TimeCreated time;
  std::optional<OutputFormat> format;         // omit
  std::optional<UserMessageSummary> summary;  // omit
  std::string agent;
  ModelRef model;
  std::string system;      // omit
  Map<bool> tools;         // omit
  std::string variant;     // omit
  std::string request_id;  // "requestID"
};

struct AssistantMessageTime {
  double created = 0;
  std::optional<double> completed;  // omit
};

struct AssistantMessagePath {
  std::string cwd;
  std::string root;
};

struct AssistantMessage {
  std::string id;
  std::string session_id;  // "sessionID"
  std::string role;
  AssistantMessageTime time;
  std::optional<AssistantMessageError> error;  // omit
  std::string parent_id;                       // "parentID"
  std::string model_id;                        // "modelID"
  std::string provider_id;                     // "providerID"
  std::string mode;
  std::string agent;  // omit
  AssistantMessagePath path;
  std::optional<bool> summary;  // omit
  double cost = 0;
  MessageTokens tokens;
  Any structured;       // omit
  std::string variant;  // omit
  std::string finish;   // omit
};

// Union by "role": "user", "assistant".
struct Message {
  std::string role;  // the tag as read
  std::variant<std::monostate, UserMessage, AssistantMessage> value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <typename T>
  T* get() {
    return std::get_if<T>(&value);
  }
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

struct MessageWithParts {
  Message info;
  List<Part> parts;
};

// Answer of a waiting prompt or command.
struct SessionPromptResponse {
  AssistantMessage info;
  List<Part> parts;
};

// ---------------------------------------------------------------------------
// Prompt input parts (the part id is optional on input)

struct TextPartInput {
  std::string id;  // omit
  std::string type;
  std::string text;
  std::optional<bool> synthetic;     // omit
  std::optional<bool> ignored;       // omit
  std::optional<TimeStartEnd> time;  // omit
  Map<Any> metadata;                 // omit
};

struct FilePartInput {
  std::string id;  // omit
  std::string type;
  std::string mime;
  std::string filename;  // omit
  std::string url;
  std::optional<FilePartSource> source;  // omit
};

struct SkillPartInput {
  std::string id;  // omit
  std::string type;
  std::string name;
  std::string description;
};

struct AgentPartInput {
  std::string id;  // omit
  std::string type;
  std::string name;
  std::optional<AgentPartSource> source;  // omit
};

struct SubtaskPartInput {
  std::string id;  // omit
  std::string type;
  std::string prompt;
  std::string description;
  std::string agent;
  std::string model;    // omit
  std::string command;  // omit
};

// Union by "type": "text", "file", "skill", "agent", "subtask".
struct PartInput {
  std::string type;  // the tag as read
  std::variant<std::monostate, TextPartInput, FilePartInput, SkillPartInput,
               AgentPartInput, SubtaskPartInput>
      value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

MODEL_DECLARE_CODEC(TimeStartEnd)
MODEL_DECLARE_CODEC(TimeCreated)
MODEL_DECLARE_CODEC(FileItem)
MODEL_DECLARE_CODEC(SandboxStatus)
MODEL_DECLARE_CODEC(FilePartSourceText)
MODEL_DECLARE_CODEC(Position)
MODEL_DECLARE_CODEC(Range)
MODEL_DECLARE_CODEC(FileSource)
MODEL_DECLARE_CODEC(SymbolSource)
MODEL_DECLARE_CODEC(ResourceSource)
MODEL_DECLARE_CODEC(FilePartSource)
MODEL_DECLARE_CODEC(FilePart)
MODEL_DECLARE_CODEC(ToolStatePending)
MODEL_DECLARE_CODEC(ToolStateRunningTime)
MODEL_DECLARE_CODEC(ToolStateRunning)
MODEL_DECLARE_CODEC(ToolStateCompleted)
MODEL_DECLARE_CODEC(ToolStateErrorTime)
MODEL_DECLARE_CODEC(ToolStateError)
MODEL_DECLARE_CODEC(ToolState)
MODEL_DECLARE_CODEC(APIErrorData)
MODEL_DECLARE_CODEC(APIError)
MODEL_DECLARE_CODEC(ProviderAuthErrorData)
MODEL_DECLARE_CODEC(ProviderAuthError)
MODEL_DECLARE_CODEC(MessageErrorData)
MODEL_DECLARE_CODEC(UnknownError)
MODEL_DECLARE_CODEC(MessageAbortedError)
MODEL_DECLARE_CODEC(MessageOutputLengthError)
MODEL_DECLARE_CODEC(StructuredOutputErrorData)
MODEL_DECLARE_CODEC(StructuredOutputError)
MODEL_DECLARE_CODEC(ContextOverflowErrorData)
MODEL_DECLARE_CODEC(ContextOverflowError)
MODEL_DECLARE_CODEC(AssistantMessageError)
MODEL_DECLARE_CODEC(MessageTokensCache)
MODEL_DECLARE_CODEC(MessageTokens)
MODEL_DECLARE_CODEC(TextPart)
MODEL_DECLARE_CODEC(ReasoningPart)
MODEL_DECLARE_CODEC(ToolPart)
MODEL_DECLARE_CODEC(StepStartPart)
MODEL_DECLARE_CODEC(StepFinishPart)
MODEL_DECLARE_CODEC(SnapshotPart)
MODEL_DECLARE_CODEC(PatchPart)
MODEL_DECLARE_CODEC(AgentPartSource)
MODEL_DECLARE_CODEC(AgentPart)
MODEL_DECLARE_CODEC(SubtaskPart)
MODEL_DECLARE_CODEC(RetryPart)
MODEL_DECLARE_CODEC(CompactionPart)
MODEL_DECLARE_CODEC(FileBlockPart)
MODEL_DECLARE_CODEC(SandboxPart)
MODEL_DECLARE_CODEC(CardPart)
MODEL_DECLARE_CODEC(SkillPart)
MODEL_DECLARE_CODEC(Part)
MODEL_DECLARE_CODEC(ModelRef)
MODEL_DECLARE_CODEC(OutputFormatText)
MODEL_DECLARE_CODEC(OutputFormatJsonSchema)
MODEL_DECLARE_CODEC(OutputFormat)
MODEL_DECLARE_CODEC(UserMessageSummary)
MODEL_DECLARE_CODEC(UserMessage)
MODEL_DECLARE_CODEC(AssistantMessageTime)
MODEL_DECLARE_CODEC(AssistantMessagePath)
MODEL_DECLARE_CODEC(AssistantMessage)
MODEL_DECLARE_CODEC(Message)
MODEL_DECLARE_CODEC(MessageWithParts)
MODEL_DECLARE_CODEC(SessionPromptResponse)
MODEL_DECLARE_CODEC(TextPartInput)
MODEL_DECLARE_CODEC(FilePartInput)
MODEL_DECLARE_CODEC(SkillPartInput)
MODEL_DECLARE_CODEC(AgentPartInput)
MODEL_DECLARE_CODEC(SubtaskPartInput)
MODEL_DECLARE_CODEC(PartInput)

}  // namespace halvorn::clients::rererora::model
