// Field tables and the generic record and union codecs built on them.
// Include only from .cc files: the templates are instantiated there, once per
// record, behind plain Read/Write functions declared in the headers.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::model::internal {

enum FieldFlags : uint8_t {
  kAlways = 0,     // always written; unset lists, maps, optionals as null
  kOmitEmpty = 1,  // left out when empty (zero, "", false, absent, no items)
};

template <typename C, typename M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  uint8_t flags;
};

// `key` T: always written.
template <typename C, typename M>
constexpr FieldDef<C, M> F(std::string_view key, M C::*member) {
  return {key, member, kAlways};
}
// `key`? T: left out when empty.
template <typename C, typename M>
constexpr FieldDef<C, M> O(std::string_view key, M C::*member) {
  return {key, member, kOmitEmpty};
}

// Specialised per record: static constexpr auto kFields = std::make_tuple(...)
template <typename T>
struct Schema;

inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(int64_t v) { return v == 0; }
inline bool IsEmpty(double v) { return v == 0; }
inline bool IsEmpty(bool v) { return !v; }
inline bool IsEmpty(const Any& v) { return !v.has_value(); }
inline bool IsEmpty(const RawJson& v) { return v.empty(); }
template <typename T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
template <typename T>
bool IsEmpty(const List<T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmpty(const Map<T>& v) {
  return v.empty();
}
// Nested records and unions are never empty.
template <typename T>
bool IsEmpty(const T&) {
  return false;
}

template <typename T>
base::Status ReadRecord(const JsonValue& v, T& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return std::unexpected(TypeError(v, "object"));
  base::Status st;
  v.ForEachMember([&](std::string_view key, JsonValue val) {
    // Unlisted keys are skipped; a repeated key is read again (last wins).
    std::apply(
        [&](const auto&... f) {
          (void)((key == f.key ? (st = Read(val, out.*(f.member)), true)
                               : false) ||
                 ...);
        },
        Schema<T>::kFields);
    if (!st) {
      st = std::unexpected(AddPath(std::move(st).error(), key));
      return false;
    }
    return true;
  });
  return st;
}

template <typename T, typename C, typename M>
void WriteField(JsonWriter& w, const FieldDef<C, M>& f, const T& v) {
  const M& m = v.*(f.member);
  if ((f.flags & kOmitEmpty) && IsEmpty(m)) return;
  w.PlainKey(f.key);
  Write(w, m);
}

template <typename T>
void WriteRecord(JsonWriter& w, const T& v) {
  w.BeginObject();
  std::apply([&](const auto&... f) { (WriteField(w, f, v), ...); },
             Schema<T>::kFields);
  w.EndObject();
}

// ---------------------------------------------------------------------------
// Unions

// A tag value and the index of its alternative in the union's variant
// (index 0 is the empty state).
struct TagAlt {
  std::string_view tag;
  size_t index;
};

inline size_t FindTag(std::span<const TagAlt> tags, std::string_view tag) {
  for (const auto& t : tags) {
    if (t.tag == tag) return t.index;
  }
  return 0;
}

// The tag member of an object as a string: "" when missing or null, or for
// the JSON literal null itself. Fails when `v` is no object or the tag is no
// string.
base::Status ReadTag(const JsonValue& v, std::string_view key,
                     std::string& tag);

base::Error UnknownTag(std::string_view prefix, std::string_view tag);

template <typename Variant, size_t I>
base::Status ReadAlt(const JsonValue& v, Variant& var) {
  return Read(v, var.template emplace<I>());
}

template <typename Variant, size_t... I>
constexpr auto MakeAltReaders(std::index_sequence<I...>) {
  using Fn = base::Status (*)(const JsonValue&, Variant&);
  return std::array<Fn, sizeof...(I)>{&ReadAlt<Variant, I + 1>...};
}

// Fills alternative `index` (>= 1) and reads the whole object into it; when
// that read fails the alternative keeps what was read so far.
template <typename Variant>
base::Status ReadVariant(const JsonValue& v, Variant& var, size_t index) {
  static constexpr auto kReaders = MakeAltReaders<Variant>(
      std::make_index_sequence<std::variant_size_v<Variant> - 1>());
  return kReaders[index - 1](v, var);
}

// Reads a union that fails on an unrecognised tag.
template <typename Variant>
base::Status ReadUnion(const JsonValue& v, std::string_view tag_key,
                       std::string& tag, Variant& var,
                       std::span<const TagAlt> tags,
                       std::string_view unknown_prefix) {
  tag.clear();
  var = Variant{};
  TRY_STATUS(ReadTag(v, tag_key, tag));
  if (size_t i = FindTag(tags, tag)) return ReadVariant(v, var, i);
  return std::unexpected(UnknownTag(unknown_prefix, tag));
}

// Writes the filled alternative by its own writer; `empty_message` when none.
template <typename Variant>
void WriteVariant(JsonWriter& w, const Variant& var,
                  std::string_view empty_message) {
  std::visit(
      [&](const auto& x) {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>,
                                     std::monostate>) {
          w.Fail(
              base::Error(std::string(empty_message), &base::kInvalidArgument));
          w.Null();
        } else {
          Write(w, x);
        }
      },
      var);
}

}  // namespace halvorn::clients::rererora::model::internal

// Declares the field table of `T` and defines its Read and Write. Use inside
// namespace halvorn::clients::rererora::model.
#define MODEL_RECORD_TUPLE(T, ...)                \
  namespace internal {                            \
  template <>                                     \
  struct Schema<T> {                              \
    static constexpr auto kFields = __VA_ARGS__;  \
  };                                              \
  }                                               \
  base::Status Read(const JsonValue& v, T& out) { \
    return internal::ReadRecord(v, out);          \
  }                                               \
  void Write(JsonWriter& w, const T& v) { internal::WriteRecord(w, v); }

#define MODEL_RECORD(T, ...) MODEL_RECORD_TUPLE(T, std::make_tuple(__VA_ARGS__))

// A table only, for field groups that other records take over in place.
#define MODEL_FIELDS(T, ...)                                      \
  namespace internal {                                            \
  template <>                                                     \
  struct Schema<T> {                                              \
    static constexpr auto kFields = std::make_tuple(__VA_ARGS__); \
  };                                                              \
  }
