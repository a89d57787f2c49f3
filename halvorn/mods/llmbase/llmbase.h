// What the LLM gateway relays share: the request rewrite, the stream test,
// the reading of finish reasons and streamed text, and the two upstream
// error forms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvorn::mods::llmbase {

// An upstream error body in one of the forms below.
class LLMErrResp {
 public:
  virtual ~LLMErrResp() = default;
  virtual std::string Code() const = 0;
};

// The platform form: {"code": int, "error_code", "exception", "message"}.
struct LLMErrorResponseOrvaneweb : LLMErrResp {
  int64_t StatusCode = 0;
  std::string ErrorCode;
  std::string Exception;
  std::string Message;
  std::string Code() const override { return ErrorCode; }
};

struct OpenaiError {
  std::string Code;
  std::string Message;
  std::string Type;
};

// The OpenAI form: {"error": {"code", "message", "type"}}.
struct LLMErrorResponseOpenai : LLMErrResp {
  std::unique_ptr<OpenaiError> Error;  // absent when the body has none
  std::string Code() const override { return Error ? Error->Code : ""; }
};

// The platform form when it carries anything, else the OpenAI form when its
// error carries anything, else "unrecognized llm error response: <body>".
base::Result<std::unique_ptr<LLMErrResp>> NewLLMErrorResp(
    std::string_view body);

// Tags a chat-completions body for the gateway: keeps the members in their
// order, sets "model" when `target_model` is not empty, and replaces
// "extra_parameters" by the request source and `user_domain_id`.
base::Result<std::string> OverwriteLLMRequest(std::string_view body,
                                              std::string_view target_model,
                                              std::string_view user_domain_id);

// Supplies a body in parts: the next bytes into `buf` (at most `size`), 0 at
// its end.
using BodySource = std::function<base::Result<size_t>(char* buf, size_t size)>;

// The same rewrite of a body read from `source` as it arrives: each value is
// written out as soon as it is parsed, so a large body is held once (as its
// rewritten text) instead of as text, tree and new text. `size_hint` is the
// body's announced length. A failed read ends it with the source's error.
base::Result<std::string> OverwriteLLMRequest(const BodySource& source,
                                              std::optional<uint64_t> size_hint,
                                              std::string_view target_model,
                                              std::string_view user_domain_id);

// Takes a text in parts, in order; a failure ends the writing with its error.
using BodySink = std::function<base::Status(std::string_view)>;

// The same rewrite again, written to `sink` as it is made, so that the
// rewrite itself holds a part of each text at most, never a whole one. A
// failed read or write ends it with that error. Returns whether the text
// written is final: a body with a key twice in one object is written with
// every duplicate (false), and OverwriteLLMRequest on that text settles
// them.
base::Result<bool> OverwriteLLMRequest(const BodySource& source,
                                       const BodySink& sink,
                                       std::string_view target_model,
                                       std::string_view user_domain_id);

// Server-sent events, an octet stream or a chunked answer is relayed as it
// comes; anything else is read whole.
bool IsStreamingResponse(std::string_view content_type,
                         const std::vector<std::string>* transfer_encoding);

// choices[0].finish_reason of a whole answer, else "".
std::string ParseFinishReason(std::string_view body);

// Records a streamed answer for its log line: the raw bytes, and the text
// and last finish reason its OpenAI-style events carry. One per answer, one
// thread. Events are only split into lines as they come; an event is decoded
// only when its text is still wanted or it may carry a finish reason.
class StreamRecord {
 public:
  // What is kept of the raw bytes and of the text: enough for a log line,
  // bounded however long the stream runs.
  static constexpr size_t kKeep = size_t{1} << 20;
  // Text kept; once it is full, only events that may carry a finish reason
  // are decoded, which spares the JSON work on long streams.
  static constexpr size_t kKeepText = size_t{64} << 10;

  void Add(std::string_view chunk);
  // Bytes seen in all, also beyond what is kept.
  size_t Size() const { return size_; }
  // The raw bytes, the first kKeep of them (a last event without a closing
  // blank line counts), of a stream that carried no text; once text has
  // come, the bytes are no longer kept and this is no more than a prefix.
  const std::string& Bytes();
  // The aggregated text when there is any, else the raw bytes.
  const std::string& LogBytes();
  const std::string& TextAggregated() const { return text_; }
  const std::string& FinishReason() const { return finish_reason_; }

 private:
  void consumeSSE(bool final);
  void consumeSSELine(size_t begin, size_t end);
  void flushSSEEvent();
  void appendSSEPayloadText(std::string_view payload);

  std::string buf_;
  size_t size_ = 0;
  std::string text_;
  std::string finish_reason_;
  // Bytes from the start of the event being assembled: its data lines are
  // kept as ranges in here until the event ends.
  std::string pending_;
  size_t scanned_ = 0;  // of pending_: lines before this are consumed
  std::vector<std::pair<size_t, size_t>> event_data_;
  bool may_finish_ = false;  // a data line of the event names finish_reason
};

}  // namespace halvorn::mods::llmbase
