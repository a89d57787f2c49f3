// Field-list codec of the SDK's service records: each record lists its
// fields once, in order, in a Visit function; the writer turns that list
// into JSON in field order (leaving out the fields marked so when empty; an
// absent optional is null) and the reader fills a record from JSON (missing
// keys and nulls leave a field as it is, unknown keys are ignored, a value
// of another type fails). Keys are matched exactly, or, for services that
// ask for it, exactly first and then without regard to letter case.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/strings.h"

namespace cloudsdk::util {

enum class Empty { kWrite, kOmit };
enum class KeyMatch { kExact, kExactThenFold };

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
void Decode(const base::Json& j, T& out, KeyMatch match = KeyMatch::kExact);

class FieldReader {
 public:
  FieldReader(const base::Json& in, KeyMatch match) : in_(in), match_(match) {}
  template <typename T>
  void operator()(const char* key, T& v, Empty = Empty::kWrite) {
    const base::Json* found = Find(key);
    if (!found || found->is_null()) return;
    Decode(*found, v, match_);
  }

 private:
  const base::Json* Find(std::string_view key) const {
    if (auto it = in_.find(key); it != in_.end()) return &*it;
    if (match_ == KeyMatch::kExactThenFold) {
      for (auto it = in_.begin(); it != in_.end(); ++it)
        if (base::EqualFold(it.key(), key)) return &*it;
    }
    return nullptr;
  }
  const base::Json& in_;
  KeyMatch match_;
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
void Decode(const base::Json& j, T& out, KeyMatch match) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return;
    out.emplace();
    Decode(j, *out, match);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array())
      throw base::Json::type_error::create(302, "expected an array", &j);
    out.clear();
    for (const auto& e : j) {
      out.emplace_back();
      if (!e.is_null()) Decode(e, out.back(), match);
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object())
      throw base::Json::type_error::create(302, "expected an object", &j);
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto& slot = out[it.key()];
      if (!it->is_null()) Decode(*it, slot, match);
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
    FieldReader r(j, match);
    Visit(r, out);
  }
}

// Reads `j` into a record; a wrong type is an error, nothing else is.
template <typename T>
base::Result<T> ReadRecord(const base::Json& j,
                           KeyMatch match = KeyMatch::kExact) {
  T out{};
  try {
    if (!j.is_null()) Decode(j, out, match);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
  return out;
}

}  // namespace cloudsdk::util
