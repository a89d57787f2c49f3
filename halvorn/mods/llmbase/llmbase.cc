#include "halvorn/mods/llmbase/llmbase.h"

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/strings.h"

namespace halvorn::mods::llmbase {

namespace {

// A text member, "" when absent; false when present but not a text.
bool textMember(const base::Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::unique_ptr<LLMErrorResponseOrvaneweb> platformForm(const base::Json& j) {
  auto r = std::make_unique<LLMErrorResponseOrvaneweb>();
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return nullptr;
    r->StatusCode = it->is_number_float()
                        ? static_cast<int64_t>(it->get<double>())
                        : it->get<int64_t>();
  }
  if (!textMember(j, "error_code", r->ErrorCode) ||
      !textMember(j, "exception", r->Exception) ||
      !textMember(j, "message", r->Message)) {
    return nullptr;
  }
  return r;
}

std::unique_ptr<LLMErrorResponseOpenai> openaiForm(const base::Json& j) {
  auto r = std::make_unique<LLMErrorResponseOpenai>();
  auto it = j.find("error");
  if (it == j.end() || it->is_null()) return r;
  if (!it->is_object()) return nullptr;
  r->Error = std::make_unique<OpenaiError>();
  if (!textMember(*it, "code", r->Error->Code) ||
      !textMember(*it, "message", r->Error->Message) ||
      !textMember(*it, "type", r->Error->Type)) {
    return nullptr;
  }
  return r;
}

void appendAnyString(std::string& out, const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty() || out.size() >= StreamRecord::kKeepText) return;
  out.append(s, 0, StreamRecord::kKeepText - out.size());
}

// Whether `payload` holds "finish_reason" with a text value (any spacing
// around the colon); false only when it certainly does not.
bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool mayCarryFinishReason(std::string_view payload) {
  constexpr std::string_view kKey = "\"finish_reason\"";
  for (size_t at = payload.find(kKey); at != std::string_view::npos;
       at = payload.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    while (i < payload.size() && isJsonSpace(payload[i])) ++i;
    if (i >= payload.size() || payload[i] != ':') continue;
    ++i;
    while (i < payload.size() && isJsonSpace(payload[i])) ++i;
    if (i < payload.size() && payload[i] == '"') return true;
  }
  return false;
}

std::string_view trimEol(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::unique_ptr<LLMErrResp>> NewLLMErrorResp(
    std::string_view body) {
  auto j = base::ParseJson(body);
  if (j && j->is_object()) {
    if (auto p = platformForm(*j);
        p && (!p->ErrorCode.empty() || !p->Message.empty() ||
              !p->Exception.empty() || p->StatusCode != 0)) {
      return std::unique_ptr<LLMErrResp>(std::move(p));
    }
    if (auto o = openaiForm(*j);
        o && o->Error &&
        (!o->Error->Code.empty() || !o->Error->Message.empty() ||
         !o->Error->Type.empty())) {
      return std::unique_ptr<LLMErrResp>(std::move(o));
    }
  }
  return base::Failf("unrecognized llm error response: {}", body);
}

base::Result<std::string> OverwriteLLMRequest(std::string_view body,
                                              std::string_view target_model,
                                              std::string_view user_domain_id) {
  if (base::TrimSpace(body).empty()) return base::Fail("request body is empty");
  TRY(base::OrderedJson j, base::ParseOrderedJson(body));
  if (!j.is_object()) {
    return base::Failf("json: cannot unmarshal {} into an object",
                       j.type_name());
  }
  // Assignment keeps a member where it is and appends a new one last.
  if (!target_model.empty()) j["model"] = std::string(target_model);
  j["extra_parameters"] =
      base::OrderedJson{{"request_source", "orvane-desk"},
                        {"user_domain_id", std::string(user_domain_id)}};
  return base::DumpJson(j);
}

bool IsStreamingResponse(std::string_view content_type,
                         const std::vector<std::string>* transfer_encoding) {
  if (content_type.find("text/event-stream") != std::string_view::npos ||
      content_type.find("application/octet-stream") != std::string_view::npos) {
    return true;
  }
  if (transfer_encoding && !transfer_encoding->empty()) {
    std::string_view first = transfer_encoding->front();
    first = first.substr(0, first.find(','));
    return base::EqualFold(base::TrimSpace(first), "chunked");
  }
  return false;
}

std::string ParseFinishReason(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return "";
  auto choices = j->find("choices");
  if (choices == j->end() || !choices->is_array() || choices->empty() ||
      !choices->front().is_object()) {
    return "";
  }
  std::string reason;
  if (!textMember(choices->front(), "finish_reason", reason)) return "";
  return reason;
}

void StreamRecord::Add(std::string_view chunk) {
  size_ += chunk.size();
  if (buf_.size() < kKeep) {
    buf_.append(chunk.substr(0, kKeep - buf_.size()));
  }
  consumeSSE(chunk, false);
}

const std::string& StreamRecord::Bytes() {
  consumeSSE({}, true);
  return buf_;
}

const std::string& StreamRecord::LogBytes() {
  consumeSSE({}, true);
  return text_.empty() ? buf_ : text_;
}

void StreamRecord::consumeSSE(std::string_view chunk, bool final) {
  pending_line_.append(chunk);
  size_t start = 0;
  for (size_t nl; (nl = pending_line_.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    consumeSSELine(
        trimEol(std::string_view(pending_line_).substr(start, nl + 1 - start)));
  }
  pending_line_.erase(0, start);
  if (final) {
    std::string_view rest = trimEol(pending_line_);
    if (!rest.empty()) consumeSSELine(rest);
    pending_line_.clear();
    flushSSEEvent();
  }
}

void StreamRecord::consumeSSELine(std::string_view line) {
  if (base::TrimSpace(line).empty()) {
    flushSSEEvent();
    return;
  }
  if (line.starts_with(":")) return;
  if (line.starts_with("data:")) {
    event_data_.emplace_back(base::TrimSpace(line.substr(5)));
  }
}

void StreamRecord::flushSSEEvent() {
  if (event_data_.empty()) return;
  std::string payload;
  for (size_t i = 0; i < event_data_.size(); ++i) {
    if (i > 0) payload += '\n';
    payload += event_data_[i];
  }
  event_data_.clear();
  if (!payload.empty() && payload != "[DONE]") appendSSEPayloadText(payload);
}

void StreamRecord::appendSSEPayloadText(std::string_view payload) {
  if (text_.size() >= kKeepText && !mayCarryFinishReason(payload)) return;
  auto j = base::ParseJson(payload);
  if (!j || !j->is_object()) return;
  auto choices = j->find("choices");
  if (choices == j->end() || !choices->is_array()) return;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    if (auto fr = choice.find("finish_reason");
        fr != choice.end() && fr->is_string() &&
        !fr->get_ref<const std::string&>().empty()) {
      finish_reason_ = fr->get<std::string>();
    }
    for (const char* key : {"delta", "message"}) {
      auto part = choice.find(key);
      if (part == choice.end() || !part->is_object()) continue;
      appendAnyString(text_, *part, "content");
      appendAnyString(text_, *part, "reasoning_content");
    }
  }
}

}  // namespace halvorn::mods::llmbase
