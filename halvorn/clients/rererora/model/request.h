// Agent wire model: request bodies and the query option records with their
// query encoders.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "halvorn/clients/rererora/model/message.h"
#include "halvorn/clients/rererora/model/session.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::model {

// ---------------------------------------------------------------------------
// Request bodies

// A prompt, waiting or not. `parts` unset is written as null, empty as [].
struct SessionPromptInput {
  std::string message_id;              // "messageID", omit
  std::string request_id;              // "requestID", omit
  std::optional<ModelRef> model;       // omit
  std::string agent;                   // omit
  std::optional<bool> no_reply;        // "noReply", omit
  std::string system;                  // omit
  Map<bool> tools;                     // omit
  std::optional<OutputFormat> format;  // omit
  std::string variant;                 // omit
  List<PartInput> parts;
};

// Runs a command in a session (`model` is one string here).
struct SessionCommandInput {
  std::string message_id;  // "messageID", omit
  std::string agent;       // omit
  std::string model;       // omit
  std::string arguments;
  std::string command;
  std::string variant;    // omit
  List<PartInput> parts;  // omit
};

struct SessionShellInput {
  std::string agent;
  std::optional<ModelRef> model;  // omit
  std::string command;
};

struct SessionCreateInput {
  std::string parent_id;            // "parentID", omit
  std::string title;                // omit
  List<PermissionRule> permission;  // omit
};

struct SessionUpdateTime {
  std::optional<int64_t> archived;  // omit
};

// Renames or archives a session; `time` present with nothing in it is
// written as {}.
struct SessionUpdateInput {
  std::string title;                      // omit
  std::optional<SessionUpdateTime> time;  // omit
};

struct SessionForkInput {
  std::string message_id;  // "messageID", omit
};

struct SessionInitInput {
  std::string model_id;     // "modelID"
  std::string provider_id;  // "providerID"
  std::string message_id;   // "messageID"
};

struct SessionSummarizeInput {
  std::string provider_id;        // "providerID"
  std::string model_id;           // "modelID"
  std::optional<bool> automatic;  // "auto", omit
};

struct SessionRevertInput {
  std::string message_id;  // "messageID"
  std::string part_id;     // "partID", omit
};

struct PermissionReplyInput {
  std::string reply;
  std::string message;  // omit
};

// One list of chosen labels per question.
struct QuestionReplyInput {
  List<List<std::string>> answers;
};

struct PersonalTag {
  std::string name;
  std::string prompt;
};

struct UpdatePersonal {
  List<PersonalTag> personal;
  List<PersonalTag> style;
  std::string nickname;
};

// ---------------------------------------------------------------------------
// Query options. Their JSON keys are also the keys of the local web service's
// incoming query.

// One value per key; the agent HTTP client writes the keys in this (ascending
// byte) order.
using Query = std::map<std::string, std::string, std::less<>>;

// Directory and workspace scope of almost every agent call.
struct ListOptions {
  std::string directory;  // omit
  std::string workspace;  // omit
  Query ToQuery() const;
};

struct SessionListOptions {
  std::string directory;         // omit
  std::string workspace;         // omit
  std::string roots;             // omit
  std::string start;             // omit
  std::string search;            // omit
  std::optional<int64_t> limit;  // omit
  Query ToQuery() const;
};

struct SessionDiffOptions {
  std::string directory;   // omit
  std::string workspace;   // omit
  std::string message_id;  // "messageID", omit
  Query ToQuery() const;
};

struct SessionMessagesOptions {
  std::string directory;         // omit
  std::string workspace;         // omit
  std::optional<int64_t> limit;  // omit
  Query ToQuery() const;
};

// Options of the cross-project session list; no JSON form.
struct GlobalSessionListOptions {
  std::string directory;
  std::string workspace;
  std::string roots;
  std::string start;
  std::string cursor;
  std::string search;
  std::optional<int64_t> limit;
  std::optional<bool> archived;
  Query ToQuery() const;
};

// An absent options record gives an empty query.
Query ToQuery(const ListOptions* opts);
Query ToQuery(const SessionListOptions* opts);
Query ToQuery(const SessionDiffOptions* opts);
Query ToQuery(const SessionMessagesOptions* opts);
Query ToQuery(const GlobalSessionListOptions* opts);

MODEL_DECLARE_CODEC(SessionPromptInput)
MODEL_DECLARE_CODEC(SessionCommandInput)
MODEL_DECLARE_CODEC(SessionShellInput)
MODEL_DECLARE_CODEC(SessionCreateInput)
MODEL_DECLARE_CODEC(SessionUpdateTime)
MODEL_DECLARE_CODEC(SessionUpdateInput)
MODEL_DECLARE_CODEC(SessionForkInput)
MODEL_DECLARE_CODEC(SessionInitInput)
MODEL_DECLARE_CODEC(SessionSummarizeInput)
MODEL_DECLARE_CODEC(SessionRevertInput)
MODEL_DECLARE_CODEC(PermissionReplyInput)
MODEL_DECLARE_CODEC(QuestionReplyInput)
MODEL_DECLARE_CODEC(PersonalTag)
MODEL_DECLARE_CODEC(UpdatePersonal)
MODEL_DECLARE_CODEC(ListOptions)
MODEL_DECLARE_CODEC(SessionListOptions)
MODEL_DECLARE_CODEC(SessionDiffOptions)
MODEL_DECLARE_CODEC(SessionMessagesOptions)

}  // namespace halvorn::clients::rererora::model
