// Field-list codec of the log-service records: each record lists its fields
// once, in order, in a Visit function; the writer turns that list into JSON
// in field order (leaving out the fields marked so when empty) and the
// reader fills a record from JSON (missing keys and nulls leave a field as
// it is, unknown keys are ignored, a value of another type fails).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace cloudsdk::services::loqwen::api {

enum class Empty { kWrite, kOmit };

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
base::OrderedJson Encode(const T& value);

class FieldWriter {
 public:
  explicit FieldWriter(base::OrderedJson& out) : out_(out) {}
  template <typename T>
  void operator()(const char* key, const T& v, Empty empty = Empty::kWrite) {
    if (empty == Empty::kOmit && IsEmpty(v)) return;
    out_[key] = Encode(v);
  }

 private:
  template <typename T>
  static bool IsEmpty(const T& v) {
    if constexpr (IsVector<T>::value || IsMap<T>::value) {
      return v.empty();
    } else if constexpr (IsOptional<T>::value) {
      return !v.has_value();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return v.empty();
    } else if constexpr (std::is_arithmetic_v<T>) {
      return v == T{};
    } else {
      return false;
    }
  }
  base::OrderedJson& out_;
};

template <typename T>
void Decode(const base::Json& j, T& out);

class FieldReader {
 public:
  explicit FieldReader(const base::Json& in) : in_(in) {}
  template <typename T>
  void operator()(const char* key, T& v, Empty = Empty::kWrite) {
    auto it = in_.find(key);
    if (it == in_.end() || it->is_null()) return;
    Decode(*it, v);
  }

 private:
  const base::Json& in_;
};

// Records provide `template <class V> void Visit(V& v, R& r)` (found by
// argument-dependent lookup); the writer only reads through it.
template <typename T>
base::OrderedJson Encode(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? Encode(*value) : base::OrderedJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const auto& e : value) a.push_back(Encode(e));
    return a;
  } else if constexpr (IsMap<T>::value) {
    base::OrderedJson o = base::OrderedJson::object();
    for (const auto& [k, e] : value) o[k] = Encode(e);
    return o;
  } else if constexpr (std::is_same_v<T, base::Json>) {
    return base::OrderedJson::parse(value.dump());
  } else if constexpr (std::is_same_v<T, std::string> ||
                       std::is_arithmetic_v<T>) {
    return base::OrderedJson(value);
  } else {
    base::OrderedJson o = base::OrderedJson::object();
    FieldWriter w(o);
    Visit(w, const_cast<T&>(value));
    return o;
  }
}

// Throws nlohmann's type_error on a value of the wrong type; ReadRecord
// turns that into an error.
template <typename T>
void Decode(const base::Json& j, T& out) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return;
    out.emplace();
    Decode(j, *out);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array())
      throw base::Json::type_error::create(302, "expected an array", &j);
    out.clear();
    for (const auto& e : j) {
      out.emplace_back();
      if (!e.is_null()) Decode(e, out.back());
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object())
      throw base::Json::type_error::create(302, "expected an object", &j);
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto& slot = out[it.key()];
      if (!it->is_null()) Decode(*it, slot);
    }
  } else if constexpr (std::is_same_v<T, base::Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, bool>) {
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer())
      throw base::Json::type_error::create(302, "expected an integer", &j);
    out = j.get<T>();
  } else if constexpr (std::is_arithmetic_v<T> ||
                       std::is_same_v<T, std::string>) {
    out = j.get<T>();
  } else {
    if (!j.is_object())
      throw base::Json::type_error::create(302, "expected an object", &j);
    FieldReader r(j);
    Visit(r, out);
  }
}

// Reads `j` into a record; a wrong type is an error, nothing else is.
template <typename T>
base::Result<T> ReadRecord(const base::Json& j) {
  T out{};
  try {
    if (!j.is_null()) Decode(j, out);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

}  // namespace cloudsdk::services::loqwen::api
