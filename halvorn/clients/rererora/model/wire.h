// JSON plumbing of the agent wire model: a span-keeping reader (so raw members
// come back byte for byte), a compact writer, and the value types the records
// are built from (nullable lists and maps, any-values, raw JSON text).
//
// Reading never throws: every failure is a base::Error with kind
// base::kInvalidArgument. Writing collects the first failure in the writer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace halvorn::clients::rererora::model {

// ---------------------------------------------------------------------------
// Value types

// A JSON array that remembers whether it was ever set: an unset list is
// written as null where the field is always written, an empty set one as [].
// A list that holds elements counts as set.
template <typename T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List(std::vector<T> v) : std::vector<T>(std::move(v)), set_(true) {}

  // An empty list that is written as [] rather than null.
  static List Empty() {
    List l;
    l.set_ = true;
    return l;
  }
  bool is_null() const { return !set_ && this->empty(); }
  void set_null() {
    this->clear();
    set_ = false;
  }
  void mark_set() { set_ = true; }

 private:
  bool set_ = false;
};

// A JSON object with string keys, written in ascending byte order of its keys.
// Null versus empty as for List.
template <typename T>
class Map : public std::map<std::string, T, std::less<>> {
  using Base = std::map<std::string, T, std::less<>>;

 public:
  using Base::Base;
  Map(Base m) : Base(std::move(m)), set_(true) {}

  static Map Empty() {
    Map m;
    m.set_ = true;
    return m;
  }
  bool is_null() const { return !set_ && this->empty(); }
  void set_null() {
    this->clear();
    set_ = false;
  }
  void mark_set() { set_ = true; }

 private:
  bool set_ = false;
};

// Any JSON value, held as parsed: object keys sorted, numbers as doubles.
// Immutable and cheap to copy. JSON null reads as an absent value.
class Any {
 public:
  Any() = default;
  // A null json gives an absent value. Defined out of line so this header
  // needs only the forward declaration of nlohmann::json.
  explicit Any(nlohmann::json value);

  bool has_value() const { return value_ != nullptr; }
  // The value; a JSON null when absent. Include <nlohmann/json.hpp> to use.
  const nlohmann::json& json() const;

 private:
  std::shared_ptr<const nlohmann::json> value_;
};

// JSON text carried verbatim: not interpreted when read, written back byte for
// byte. Empty means absent. Text set by hand is checked when written.
class RawJson {
 public:
  RawJson() = default;
  explicit RawJson(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const RawJson&) const = default;

 private:
  std::string text_;
};

// Conversions between any-value objects and nlohmann::json objects. A json
// that is not an object gives an empty map.
Map<Any> ToAnyMap(const nlohmann::json& object);
nlohmann::json ToJson(const Map<Any>& map);

// ---------------------------------------------------------------------------
// Reading

enum class JsonKind : uint8_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kString,
  kArray,
  kObject
};

class JsonDoc;

// A view of one value of a parsed document; valid while the document and its
// text live.
class JsonValue {
 public:
  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::kNull; }
  bool is_object() const { return kind() == JsonKind::kObject; }
  bool is_array() const { return kind() == JsonKind::kArray; }
  bool is_string() const { return kind() == JsonKind::kString; }
  bool is_number() const { return kind() == JsonKind::kNumber; }
  bool is_bool() const {
    return kind() == JsonKind::kTrue || kind() == JsonKind::kFalse;
  }
  // "object", "string", ... for error texts.
  const char* kind_name() const;

  // The exact text of the value, without surrounding white space.
  std::string_view raw() const;
  // The decoded text of a string value (escapes resolved; lone surrogates
  // and each byte that is not UTF-8 replaced by U+FFFD); empty for other
  // kinds.
  std::string str() const;
  void str_into(std::string& out) const;
  // Number of elements or members; 0 for scalars.
  size_t size() const;

  // f(JsonValue) -> bool (false stops). Returns false when stopped.
  template <typename F>
  bool ForEachElement(F&& f) const;
  // f(std::string_view key, JsonValue value) -> bool (false stops).
  template <typename F>
  bool ForEachMember(F&& f) const;

 private:
  friend class JsonDoc;
  JsonValue(const JsonDoc* doc, uint32_t index) : doc_(doc), index_(index) {}
  const JsonDoc* doc_;
  uint32_t index_;
};

// A parsed JSON text. Keeps a reference to the text: the text must outlive the
// document and every JsonValue taken from it. Not movable once values exist.
class JsonDoc {
 public:
  // Nesting deeper than this is refused: any-values are converted and
  // written recursively, and a peer must not be able to exhaust the stack of
  // the thread that decodes its reply.
  static constexpr size_t kMaxDepth = 1000;

  static base::Result<JsonDoc> Parse(std::string_view text);
  JsonDoc() = default;
  JsonDoc(JsonDoc&&) = default;
  JsonDoc& operator=(JsonDoc&&) = default;
  ~JsonDoc();
  JsonValue root() const { return JsonValue(this, 0); }

  struct Node {
    uint32_t begin;  // offset of the value's first byte
    uint32_t end;    // one past its last byte
    uint32_t next;   // index of the node after this value's subtree
    JsonKind kind;
    bool flag;  // string: has escapes or bytes that are not UTF-8;
                // number: integer literal
  };
  const Node& node(uint32_t i) const { return nodes_[i]; }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::vector<Node> nodes_;
};

// Checks that `text` is one complete JSON value.
base::Status ValidateJson(std::string_view text);

inline JsonKind JsonValue::kind() const { return doc_->node(index_).kind; }
inline std::string_view JsonValue::raw() const {
  const auto& n = doc_->node(index_);
  return doc_->text().substr(n.begin, n.end - n.begin);
}

template <typename F>
bool JsonValue::ForEachElement(F&& f) const {
  if (kind() != JsonKind::kArray) return true;
  const uint32_t end = doc_->node(index_).next;
  for (uint32_t i = index_ + 1; i < end; i = doc_->node(i).next) {
    if (!f(JsonValue(doc_, i))) return false;
  }
  return true;
}

template <typename F>
bool JsonValue::ForEachMember(F&& f) const {
  if (kind() != JsonKind::kObject) return true;
  const uint32_t end = doc_->node(index_).next;
  std::string escaped_key;
  for (uint32_t i = index_ + 1; i < end;) {
    const auto& k = doc_->node(i);
    JsonValue value(doc_, i + 1);
    std::string_view key;
    if (k.flag) {
      JsonValue(doc_, i).str_into(escaped_key);
      key = escaped_key;
    } else {
      key = doc_->text().substr(k.begin + 1, k.end - k.begin - 2);
    }
    if (!f(key, value)) return false;
    i = doc_->node(i + 1).next;
  }
  return true;
}

// Decoding errors name the field path, e.g. `cannot read field
// "parts[2].time.start": want number, got string`.
base::Error FieldError(std::string problem);
// Prefixes a field error's path with `segment` (a key, or "[i]"); any other
// error (a union's own message) passes unchanged.
base::Error AddPath(base::Error err, std::string_view segment);
base::Error TypeError(const JsonValue& v, std::string_view want);

// JSON null leaves the target unchanged, as for an absent key.
base::Status Read(const JsonValue& v, std::string& out);
base::Status Read(const JsonValue& v, int64_t& out);
base::Status Read(const JsonValue& v, double& out);
base::Status Read(const JsonValue& v, bool& out);
base::Status Read(const JsonValue& v, Any& out);
base::Status Read(const JsonValue& v, RawJson& out);

template <typename T>
base::Status Read(const JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  out.emplace();
  return Read(v, *out);
}

template <typename T>
base::Status Read(const JsonValue& v, List<T>& out) {
  out.set_null();
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return std::unexpected(TypeError(v, "array"));
  out.mark_set();
  out.reserve(v.size());
  base::Status st;
  size_t i = 0;
  v.ForEachElement([&](JsonValue e) {
    st = Read(e, out.emplace_back());
    if (!st) {
      st = std::unexpected(
          AddPath(std::move(st).error(), "[" + std::to_string(i) + "]"));
      return false;
    }
    ++i;
    return true;
  });
  return st;
}

template <typename T>
base::Status Read(const JsonValue& v, Map<T>& out) {
  out.set_null();
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return std::unexpected(TypeError(v, "object"));
  out.mark_set();
  base::Status st;
  v.ForEachMember([&](std::string_view key, JsonValue e) {
    auto it = out.find(key);
    if (it == out.end()) {
      it = out.emplace(std::string(key), T{}).first;
    } else {
      it->second = T{};  // a repeated key: the last one wins
    }
    st = Read(e, it->second);
    if (!st) {
      st = std::unexpected(AddPath(std::move(st).error(), key));
      return false;
    }
    return true;
  });
  return st;
}

// ---------------------------------------------------------------------------
// Writing

// Compact JSON writer. The first failure (an empty union, a non-finite
// number, raw text that is no JSON) is kept and returned by Finish.
class JsonWriter {
 public:
  void BeginObject() {
    Sep();
    out_ += '{';
    comma_ = false;
  }
  void EndObject() {
    out_ += '}';
    comma_ = true;
  }
  void BeginArray() {
    Sep();
    out_ += '[';
    comma_ = false;
  }
  void EndArray() {
    out_ += ']';
    comma_ = true;
  }
  // A key known to need no escaping (the records' own keys).
  void PlainKey(std::string_view key) {
    Sep();
    out_ += '"';
    out_ += key;
    out_ += "\":";
    comma_ = false;
  }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void Bool(bool v) {
    Sep();
    out_ += v ? "true" : "false";
  }
  void Null() {
    Sep();
    out_ += "null";
  }
  // Verbatim JSON text; checked, since text that is no JSON would corrupt the
  // whole output.
  void Raw(std::string_view text);

  void Fail(base::Error err) {
    if (ok_) {
      ok_ = false;
      err_ = std::move(err);
    }
  }
  bool ok() const { return ok_; }
  base::Result<std::string> Finish() &&;

 private:
  void Sep() {
    if (comma_) out_ += ',';
    comma_ = true;
  }
  std::string out_;
  bool comma_ = false;
  bool ok_ = true;
  base::Error err_;
};

void Write(JsonWriter& w, std::string_view v);
void Write(JsonWriter& w, const char* v) = delete;
void Write(JsonWriter& w, int64_t v);
void Write(JsonWriter& w, double v);
void Write(JsonWriter& w, bool v);
void Write(JsonWriter& w, const Any& v);
void Write(JsonWriter& w, const RawJson& v);

template <typename T>
void Write(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    Write(w, *v);
  } else {
    w.Null();
  }
}

template <typename T>
void Write(JsonWriter& w, const List<T>& v) {
  if (v.is_null()) return w.Null();
  w.BeginArray();
  for (const auto& e : v) Write(w, e);
  w.EndArray();
}

template <typename T>
void Write(JsonWriter& w, const Map<T>& v) {
  if (v.is_null()) return w.Null();
  w.BeginObject();
  for (const auto& [k, e] : v) {
    w.Key(k);
    Write(w, e);
  }
  w.EndObject();
}

// Declares the reader and writer of a record or union of the model.
#define MODEL_DECLARE_CODEC(T)                   \
  base::Status Read(const JsonValue& v, T& out); \
  void Write(JsonWriter& w, const T& v);

// ---------------------------------------------------------------------------
// Whole texts

// Parses `text` and reads it into `out` (a record, union, list, map, ...).
// Members the text does not mention keep their values.
template <typename T>
base::Status DecodeInto(std::string_view text, T& out) {
  TRY(JsonDoc doc, JsonDoc::Parse(text));
  return Read(doc.root(), out);
}

template <typename T>
base::Result<T> Decode(std::string_view text) {
  T out{};
  TRY_STATUS(DecodeInto(text, out));
  return out;
}

template <typename T>
base::Result<std::string> Encode(const T& v) {
  JsonWriter w;
  Write(w, v);
  return std::move(w).Finish();
}

}  // namespace halvorn::clients::rererora::model
