/*
 * Reads and rewrites LLM traffic: it decodes error bodies, sets the model and extra parameters in
 * a request body, and pulls text and finish reasons out of answers. A rewrite streams from a
 * source through BodyBuffer, which checks the bytes, into the JSON parser, whose events Rewriter
 * turns into text for SinkWriter and the sink. Duplicate keys are the one case that needs a second
 * pass on a tree. StreamRecord takes an answer chunk by chunk, splits it into server-sent events
 * and keeps a bounded amount of text for logging.
 */
#include "halvorn/mods/llmbase/llmbase.h"

#include <fmt/format.h>

#include <cstring>
#include <istream>
#include <streambuf>
#include <unordered_set>

#include "base/json/json.h"
#include "base/strings.h"

namespace halvorn::mods::llmbase {

namespace {

// A text member, "" when absent; false when present but not a text.
bool textMember(const base::Json& o, const char* key, std::string& out) {
  // Null counts as absent, and `out` then keeps what it held, so callers pass in an empty string.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Returns null when a member has the wrong type. A body with none of these members still gives an
// object with its fields unset, so the caller must look at the content before accepting it.
std::unique_ptr<LLMErrorResponseOrvaneweb> platformForm(const base::Json& j) {
  auto r = std::make_unique<LLMErrorResponseOrvaneweb>();
  if (auto it = j.find("code"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return nullptr;
    // A code written as a float is cut to its whole part, so 429.0 becomes 429.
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

// Without an "error" member the result is an object whose Error is null, while null itself means a
// wrong type. The caller has to test both.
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
  // Returning once the limit is reached also keeps the subtraction below from wrapping. With 10
  // bytes left, a string of 25 gives its first 10.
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
  // A key followed by null or another non-text value does not settle it, because a later choice
  // may still carry a reason. The search therefore goes on one byte further.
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

// Tries the platform form first and accepts a form only when at least one of its fields is set.
// {"error":{"message":"x"}} reads as a platform error with nothing in it, so it falls through to
// the second form and is recognized there.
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

namespace {

using OrderedJson = base::OrderedJson;

// The rewrite on a whole tree. Serves bodies with duplicate keys, where a
// later value replaces an earlier one in its place.
base::Result<std::string> overwriteTree(std::string_view body,
                                        std::string_view target_model,
                                        std::string_view user_domain_id) {
  TRY(OrderedJson j, base::ParseOrderedJson(body));
  if (!j.is_object()) {
    return base::Failf("json: cannot unmarshal {} into an object",
                       j.type_name());
  }
  // Assignment keeps a member where it is and appends a new one last.
  if (!target_model.empty()) j["model"] = std::string(target_model);
  // Replaces the whole member; parameters the body had under this key are not merged in.
  j["extra_parameters"] =
      OrderedJson{{"request_source", "orvane-desk"},
                  {"user_domain_id", std::string(user_domain_id)}};
  return base::DumpJson(j);
}

// White space as TrimSpace sees it.
bool isTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// Hands the body to the parser in parts while making the checks that
// ParseOrderedJson makes on a whole text, in its order of precedence: only
// white space, nesting deeper than kMaxJsonDepth (the parser is then fed no
// more), a NUL byte.
class BodyBuffer : public std::streambuf {
 public:
  explicit BodyBuffer(const BodySource& source)
      : source_(source), buf_(std::make_unique<char[]>(kSize)) {}

  // Reads what the parser left unread through the same checks.
  void Drain() {
    // Empties the read area so that underflow() fetches the next part instead of returning a
    // character already there. The loop does the same after each part, which discards the text but
    // still runs it through check().
    setg(buf_.get(), buf_.get(), buf_.get());
    while (underflow() != traits_type::eof())
      setg(buf_.get(), egptr(), egptr());
  }

  const std::optional<base::Error>& read_error() const { return read_error_; }
  bool only_space() const { return only_space_; }
  // Stays true once set: check() returns at the first bracket over the limit and no more is read,
  // so later closing brackets cannot lower the depth again.
  bool too_deep() const { return depth_ > base::kMaxJsonDepth; }
  std::optional<uint64_t> nul_at() const { return nul_at_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    auto n = source_(buf_.get(), kSize);
    // To the parser a failed read looks like the end of the text, so the error is kept for the
    // caller to tell the two apart.
    if (!n || *n == 0) {
      if (!n) read_error_ = std::move(n).error();
      ended_ = true;
      return traits_type::eof();
    }
    // Runs before the parser sees the part, so a body that is too deep is cut off before the
    // parser can follow it down.
    check(std::string_view(buf_.get(), *n));
    if (too_deep()) {
      ended_ = true;
      return traits_type::eof();
    }
    setg(buf_.get(), buf_.get(), buf_.get() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  void check(std::string_view s) {
    for (char c : s) {
      if (c == '\0' && !nul_at_) nul_at_ = offset_;
      ++offset_;
      if (only_space_ && !isTrimSpace(c)) only_space_ = false;
      // Brackets inside strings must not count as nesting. The string and escape states are
      // members because a part may end anywhere: with a backslash last in one part, a quote first
      // in the next does not close the string.
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '[' || c == '{') {
        if (++depth_ > base::kMaxJsonDepth) return;
      } else if ((c == ']' || c == '}') && depth_ > 0) {
        --depth_;
      }
    }
  }

  static constexpr size_t kSize = 64 * 1024;
  // Held by reference, so the source must outlive the buffer.
  const BodySource& source_;
  std::unique_ptr<char[]> buf_;
  bool ended_ = false;
  std::optional<base::Error> read_error_;
  bool only_space_ = true;
  bool in_string_ = false;
  bool escaped_ = false;
  int depth_ = 0;
  uint64_t offset_ = 0;
  std::optional<uint64_t> nul_at_;
};

// The rewritten text on its way to a sink, passed on a part at a time. The
// first failure of the sink is kept; what comes after it is dropped.
class SinkWriter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit SinkWriter(const BodySink& sink) : sink_(sink) {
    part_.reserve(kPart);
  }

  void write_character(char c) override {
    part_.push_back(c);
    if (part_.size() >= kPart) Flush();
  }
  // A long string is appended whole before the size is tested, so a part handed to the sink can be
  // larger than kPart.
  void write_characters(const char* s, size_t n) override {
    part_.append(s, n);
    if (part_.size() >= kPart) Flush();
  }
  void operator+=(std::string_view s) { write_characters(s.data(), s.size()); }
  void operator+=(char c) { write_character(c); }

  // Must be called once more after the last write, as a remainder below kPart is otherwise never
  // passed on. The part is cleared even after a failure, so memory does not grow while the parser
  // runs on.
  void Flush() {
    if (!part_.empty() && !error_) {
      if (auto st = sink_(part_); !st) error_ = std::move(st).error();
    }
    part_.clear();
  }
  const std::optional<base::Error>& error() const { return error_; }

 private:
  static constexpr size_t kPart = 64 * 1024;
  const BodySink& sink_;
  std::string part_;
  std::optional<base::Error> error_;
};

// Parser events written straight out as the compact text of the rewritten
// body: what parsing into an order-keeping tree, rewriting it and dumping it
// would give, without the tree. Duplicate keys are written as they come and
// reported, so the caller can settle them on a tree.
class Rewriter {
 public:
  // `out_` refers to the writer that `ser_` keeps alive. Members are initialized in the order they
  // are declared, so `*out` is read before `out` is moved from; swapping the two declarations
  // would dereference an empty pointer.
  Rewriter(std::shared_ptr<SinkWriter> out, std::string_view target_model,
           std::string_view user_domain_id)
      : out_(*out),
        ser_(std::move(out), ' ', nlohmann::json::error_handler_t::replace),
        target_model_(target_model),
        user_domain_id_(user_domain_id) {}

  // In the parser events, returning false stops the parse. The kind passed along is used only in
  // the message for a root that is no object.
  bool null() { return leaf(OrderedJson(nullptr), "null"); }
  bool boolean(bool v) { return leaf(OrderedJson(v), "boolean"); }
  bool number_integer(int64_t v) { return leaf(OrderedJson(v), "number"); }
  bool number_unsigned(uint64_t v) { return leaf(OrderedJson(v), "number"); }
  // Written from the parsed value and not from the source text, so 1.50 comes out as 1.5.
  bool number_float(double v, const std::string&) {
    return leaf(OrderedJson(v), "number");
  }
  bool string(std::string& v) {
    return leaf(OrderedJson(std::move(v)), "string");
  }
  bool binary(OrderedJson::binary_t&) { return false; }  // not in JSON text

  bool start_object(size_t) { return open('{', true); }
  bool end_object() { return close('}'); }
  bool start_array(size_t) { return open('[', false); }
  bool end_array() { return close(']'); }

  bool key(std::string& k) {
    if (out_.error()) return false;  // nowhere to write the rest
    // Keys inside a replaced value or under a root that is no object are neither written nor
    // checked for duplicates.
    if (skip_ || ignored_depth_ > 0) return true;
    // Comes before the replaced members are handled, so a second "model" or "extra_parameters" is
    // reported as well.
    if (seen(frames_.back(), k)) duplicates_ = true;
    if (frames_.size() == 1) {
      // The root: the members that the rewrite sets take the new values in
      // their place, and the body's own values are skipped.
      if (k == "extra_parameters") {
        has_extra_ = true;
        separate();
        out_ += "\"extra_parameters\":";
        writeExtra();
        // Drops the next value whole, be it a leaf or a nested container; leaf() or close() ends
        // the skipping.
        skip_ = true;
        return true;
      }
      if (k == "model" && !target_model_.empty()) {
        has_model_ = true;
        separate();
        out_ += "\"model\":";
        ser_.dump(OrderedJson(target_model_), false, false, 0);
        skip_ = true;
        return true;
      }
    }
    separate();
    ser_.dump(OrderedJson(std::move(k)), false, false, 0);
    out_ += ':';
    return true;
  }

  bool parse_error(size_t, const std::string&,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  // After a parse without error.
  base::Status Finish() {
    // A body such as [1,2] parses without error, so it is refused here and named as an array.
    if (root_kind_ != nullptr) {
      return base::Failf("json: cannot unmarshal {} into an object",
                         root_kind_);
    }
    return {};
  }

  const std::optional<std::string>& error() const { return error_; }
  bool duplicates() const { return duplicates_; }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    // Keys seen: a few in a list, more in a set.
    std::vector<std::string> few;
    std::unordered_set<std::string> many;
  };

  // Records a key of an object; true when it came before.
  static bool seen(Frame& f, const std::string& k) {
    // Up to eight keys are compared one by one. A ninth distinct key moves them all into the set,
    // and from then on a non-empty `many` sends each lookup there.
    if (f.many.empty()) {
      for (const auto& s : f.few) {
        if (s == k) return true;
      }
      if (f.few.size() < 8) {
        f.few.push_back(k);
        return false;
      }
      f.many.insert(f.few.begin(), f.few.end());
    }
    return !f.many.insert(k).second;
  }

  // A comma before every member or element but the first.
  void separate() {
    Frame& f = frames_.back();
    if (!f.first) out_ += ',';
    f.first = false;
  }

  // Before a value: false when it is written nowhere.
  bool writing(const char* kind) {
    if (frames_.empty()) {
      // The root is no object: checked to its end, reported after.
      if (root_kind_ == nullptr && !root_seen_) root_kind_ = kind;
      root_seen_ = true;
      return false;
    }
    if (root_kind_ != nullptr) return false;
    return true;
  }

  bool leaf(const OrderedJson& v, const char* kind) {
    if (skip_) {
      // At depth 0 this leaf is the entire value being replaced, so the skipping is over. Deeper
      // down it is just a part of that value.
      if (skip_depth_ == 0) skip_ = false;
      return true;
    }
    if (!writing(kind)) return true;
    // A member of an object had its comma written by key(), so only array elements need one here.
    if (!frames_.back().object) separate();
    ser_.dump(v, false, false, 0);
    return true;
  }

  bool open(char c, bool object) {
    if (out_.error()) return false;
    if (skip_) {
      ++skip_depth_;
      return true;
    }
    // Only a root object opens without passing through writing(), which would report it as the
    // wrong kind.
    if (frames_.empty() && !root_seen_ && object) {
      root_seen_ = true;
    } else if (!writing(object ? "object" : "array")) {
      ++ignored_depth_;
      return true;
    } else if (!frames_.back().object) {
      // Must come before the new frame is added, because the comma belongs to the enclosing array.
      separate();
    }
    out_ += c;
    frames_.emplace_back().object = object;
    return true;
  }

  bool close(char c) {
    if (skip_) {
      // For a replaced value {"a":[1]} the depth goes 1, 2, 1, 0, and normal writing resumes at 0.
      if (--skip_depth_ == 0) skip_ = false;
      return true;
    }
    if (ignored_depth_ > 0) {
      --ignored_depth_;
      return true;
    }
    // The last open frame is the root, and members the body did not have are added just before its
    // brace. With target "m", {"a":1} becomes {"a":1,"model":"m","extra_parameters":{...}}.
    if (frames_.size() == 1) {
      if (!target_model_.empty() && !has_model_) {
        separate();
        out_ += "\"model\":";
        ser_.dump(OrderedJson(target_model_), false, false, 0);
      }
      if (!has_extra_) {
        separate();
        out_ += "\"extra_parameters\":";
        writeExtra();
      }
    }
    out_ += c;
    frames_.pop_back();
    return true;
  }

  // Writes the same members as overwriteTree(); the two must change together, or the result would
  // depend on whether a body has duplicate keys.
  void writeExtra() {
    ser_.dump(OrderedJson{{"request_source", "orvane-desk"},
                          {"user_domain_id", user_domain_id_}},
              false, false, 0);
  }

  SinkWriter& out_;
  nlohmann::detail::serializer<OrderedJson> ser_;
  std::string target_model_;
  std::string user_domain_id_;
  std::vector<Frame> frames_;
  bool root_seen_ = false;
  const char* root_kind_ = nullptr;
  int ignored_depth_ = 0;  // inside a root that is no object
  bool skip_ = false;      // inside a root member's value being replaced
  // Containers open inside the skipped value; 0 before it begins.
  int skip_depth_ = 0;
  bool has_model_ = false;
  bool has_extra_ = false;
  bool duplicates_ = false;
  std::optional<std::string> error_;
};

}  // namespace

// Returns true when the text given to the sink is final, and false when it holds duplicate keys
// the caller must still settle. The sink may have received parts before an error is found, so its
// output counts only after a successful return.
base::Result<bool> OverwriteLLMRequest(const BodySource& source,
                                       const BodySink& sink,
                                       std::string_view target_model,
                                       std::string_view user_domain_id) {
  BodyBuffer buffer(source);
  std::istream in(&buffer);
  auto out = std::make_shared<SinkWriter>(sink);
  Rewriter rewriter(out, target_model, user_domain_id);
  bool parsed = false;
  try {
    parsed = OrderedJson::sax_parse(in, &rewriter);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string(e.what()), &base::kInvalidArgument);
  }
  // Checked first because the rewriter stops the parse when the sink fails, and that must not be
  // reported as invalid JSON.
  if (out->error()) return base::Fail(*out->error());
  // The parser may have stopped early, while the checks below need the rest of the body. With a
  // syntax error at byte 5 and a NUL at byte 100, the NUL is what gets reported.
  if (!parsed) buffer.Drain();
  if (buffer.read_error()) return base::Fail(*buffer.read_error());
  // Also true when the source gave no bytes at all.
  if (buffer.only_space()) return base::Fail("request body is empty");
  if (buffer.too_deep()) {
    return base::Fail(
        fmt::format("JSON nested deeper than {} levels", base::kMaxJsonDepth),
        &base::kInvalidArgument);
  }
  if (auto at = buffer.nul_at()) {
    return base::Fail(fmt::format("invalid JSON: NUL byte at offset {}", *at),
                      &base::kInvalidArgument);
  }
  if (!parsed) {
    return base::Fail(rewriter.error().value_or("invalid JSON"),
                      &base::kInvalidArgument);
  }
  TRY_STATUS(rewriter.Finish());
  // Passes on the last part, so a failure of the sink can still appear here and is tested once
  // more.
  out->Flush();
  if (out->error()) return base::Fail(*out->error());
  return !rewriter.duplicates();
}

base::Result<std::string> OverwriteLLMRequest(const BodySource& source,
                                              std::optional<uint64_t> size_hint,
                                              std::string_view target_model,
                                              std::string_view user_domain_id) {
  std::string out;
  // Untouched reserved pages cost no memory; the text rarely grows.
  if (size_hint) {
    // Leaves room for an eighth more plus 4096 bytes: a hint of 80,000 reserves 94,096. The 1 GiB
    // cap limits the reservation, not the body.
    out.reserve(std::min<uint64_t>(*size_hint + *size_hint / 8 + 4096,
                                   uint64_t{1} << 30));
  }
  BodySink append = [&out](std::string_view part) -> base::Status {
    out.append(part);
    return {};
  };
  TRY(bool final,
      OverwriteLLMRequest(source, append, target_model, user_domain_id));
  // Rare: the text written keeps every duplicate; a tree settles them.
  if (!final) return overwriteTree(out, target_model, user_domain_id);
  return out;
}

base::Result<std::string> OverwriteLLMRequest(std::string_view body,
                                              std::string_view target_model,
                                              std::string_view user_domain_id) {
  size_t at = 0;
  BodySource source = [&](char* buf, size_t size) -> base::Result<size_t> {
    // At the end of the body this is 0, which the reader takes as the end of the text.
    size_t n = std::min(size, body.size() - at);
    std::memcpy(buf, body.data() + at, n);
    at += n;
    return n;
  };
  return OverwriteLLMRequest(source, body.size(), target_model, user_domain_id);
}

bool IsStreamingResponse(std::string_view content_type,
                         const std::vector<std::string>* transfer_encoding) {
  if (content_type.find("text/event-stream") != std::string_view::npos ||
      content_type.find("application/octet-stream") != std::string_view::npos) {
    return true;
  }
  if (transfer_encoding && !transfer_encoding->empty()) {
    std::string_view first = transfer_encoding->front();
    // Only the first coding listed in the first header value counts: "chunked, gzip" gives true
    // and "gzip, chunked" gives false.
    first = first.substr(0, first.find(','));
    return base::EqualFold(base::TrimSpace(first), "chunked");
  }
  return false;
}

// Looks at the first choice only. A body that does not parse or has another shape gives the same
// empty string as a missing reason.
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

// A chunk may end in the middle of a line. The unfinished tail stays in `pending_` until a later
// chunk completes it.
void StreamRecord::Add(std::string_view chunk) {
  // Counts all bytes added, including those that are not kept.
  size_ += chunk.size();
  // A stream with text is logged by its text: its raw bytes are not kept.
  if (buf_.size() < kKeep && text_.empty()) {
    buf_.append(chunk.substr(0, kKeep - buf_.size()));
  }
  pending_.append(chunk);
  consumeSSE(false);
}

// Treats the stream as ended, so it belongs after the last Add(): an unfinished line is taken as
// complete and the open event is decoded.
const std::string& StreamRecord::Bytes() {
  consumeSSE(true);
  return buf_;
}

const std::string& StreamRecord::LogBytes() {
  consumeSSE(true);
  return text_.empty() ? buf_ : text_;
}

void StreamRecord::consumeSSE(bool final) {
  // `scanned_` marks how far into `pending_` lines have been handled, so a line is consumed once
  // however many chunks it came in.
  size_t at = scanned_;
  for (const char* nl;
       (nl = static_cast<const char*>(std::memchr(
            pending_.data() + at, '\n', pending_.size() - at))) != nullptr;) {
    size_t end = static_cast<size_t>(nl - pending_.data());
    consumeSSELine(at, end);
    at = end + 1;
  }
  scanned_ = at;
  if (final) {
    // The last line may lack its newline and the last event its closing blank line; both are still
    // taken into account.
    std::string_view rest = trimEol(std::string_view(pending_).substr(at));
    if (!rest.empty()) consumeSSELine(at, at + rest.size());
    scanned_ = pending_.size();
    flushSSEEvent();
  }
  // Only the event being assembled stays.
  size_t keep = event_data_.empty() ? scanned_ : event_data_.front().first;
  if (keep > 0) {
    pending_.erase(0, keep);
    scanned_ -= keep;
    for (auto& [b, e] : event_data_) {
      b -= keep;
      e -= keep;
    }
  }
}

void StreamRecord::consumeSSELine(size_t begin, size_t end) {
  std::string_view line =
      trimEol(std::string_view(pending_).substr(begin, end - begin));
  // A blank line ends an event. Lines with other fields, such as "event:", fall through below and
  // are ignored.
  if (base::TrimSpace(line).empty()) {
    flushSSEEvent();
    return;
  }
  if (line.starts_with(":")) return;
  if (line.starts_with("data:")) {
    std::string_view data = base::TrimSpace(line.substr(5));
    // Relies on TrimSpace returning a view into `pending_`. Offsets are stored instead of views
    // because a later append may move the buffer.
    size_t at = static_cast<size_t>(data.data() - pending_.data());
    event_data_.emplace_back(at, at + data.size());
    if (!may_finish_ && data.find("\"finish_reason\"") != data.npos) {
      may_finish_ = true;
    }
  }
}

void StreamRecord::flushSSEEvent() {
  if (event_data_.empty()) return;
  // Past the kept text only a finish reason matters; an event whose data
  // never names one is left undecoded.
  const bool wanted = text_.size() < kKeepText || may_finish_;
  may_finish_ = false;
  if (!wanted) {
    event_data_.clear();
    return;
  }
  std::string_view view = pending_;
  std::string joined;
  std::string_view payload;
  // A single data line is read in place without a copy; several are joined with newlines. The view
  // stays valid because consumeSSE() trims `pending_` only after the event is decoded.
  if (event_data_.size() == 1) {
    payload = view.substr(event_data_[0].first,
                          event_data_[0].second - event_data_[0].first);
  } else {
    for (size_t i = 0; i < event_data_.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += view.substr(event_data_[i].first,
                            event_data_[i].second - event_data_[i].first);
    }
    payload = joined;
  }
  // The end marker is not JSON and carries no text.
  if (!payload.empty() && payload != "[DONE]") appendSSEPayloadText(payload);
  event_data_.clear();
}

void StreamRecord::appendSSEPayloadText(std::string_view payload) {
  // Stricter than the test made per line: an event with "finish_reason":null names the key but
  // cannot change the result, so it is not parsed once the text is full.
  if (text_.size() >= kKeepText && !mayCarryFinishReason(payload)) return;
  auto j = base::ParseJson(payload);
  if (!j || !j->is_object()) return;
  auto choices = j->find("choices");
  if (choices == j->end() || !choices->is_array()) return;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    // The last non-empty reason wins, across choices and across events.
    if (auto fr = choice.find("finish_reason");
        fr != choice.end() && fr->is_string() &&
        !fr->get_ref<const std::string&>().empty()) {
      finish_reason_ = fr->get<std::string>();
    }
    // Streamed pieces arrive under "delta" and whole answers under "message". Text from all
    // choices goes into the one `text_`, content before reasoning within a part.
    for (const char* key : {"delta", "message"}) {
      auto part = choice.find(key);
      if (part == choice.end() || !part->is_object()) continue;
      appendAnyString(text_, *part, "content");
      appendAnyString(text_, *part, "reasoning_content");
    }
  }
}

}  // namespace halvorn::mods::llmbase
