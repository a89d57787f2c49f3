// Field tables and the generic record and union codecs built on them.
// Include only from .cc files: the templates are instantiated there, behind
// plain Read/Write functions declared in the headers.
//
// A record's fields are listed once, as FieldDefs. From them a static table of
// type-erased Fields is built, which one non-template loop reads and writes
// (record_codec.cc). What is generated per record is its table and one small
// accessor per member; readers and writers are instantiated once per member
// type and shared by every record that has one. This keeps the model cheap to
// compile: folding typed code over each record's fields, inlined per record,
// cost minutes of compile time across the builds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::model::internal {

enum FieldFlags : uint8_t {
  kAlways = 0,     // always written; unset lists, maps, optionals as null
  kOmitEmpty = 1,  // left out when empty (zero, "", false, absent, no items)
};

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

// The codec of one member type, on untyped pointers.
struct FieldCodec {
  base::Status (*read)(const JsonValue& v, void* member);
  void (*write)(JsonWriter& w, const void* member);
  bool (*is_empty)(const void* member);
};

template <typename M>
base::Status ReadAs(const JsonValue& v, void* member) {
  return Read(v, *static_cast<M*>(member));
}
template <typename M>
void WriteAs(JsonWriter& w, const void* member) {
  Write(w, *static_cast<const M*>(member));
}
template <typename M>
bool IsEmptyAs(const void* member) {
  return IsEmpty(*static_cast<const M*>(member));
}

template <typename M>
inline constexpr FieldCodec kCodecOf{&ReadAs<M>, &WriteAs<M>, &IsEmptyAs<M>};

template <typename C, typename M>
struct FieldDef {
  static constexpr const FieldCodec* kCodec = &kCodecOf<M>;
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

// A record's FieldDefs, of differing types, by position: a bare aggregate
// rather than std::tuple, whose machinery costs far more to compile.
template <size_t I, typename D>
struct FieldSlot {
  D def;
};
template <typename Seq, typename... D>
struct FieldListOf;
template <size_t... I, typename... D>
struct FieldListOf<std::index_sequence<I...>, D...> : FieldSlot<I, D>... {
  static constexpr size_t kSize = sizeof...(D);
};
template <typename... D>
using FieldList = FieldListOf<std::index_sequence_for<D...>, D...>;

template <typename... D>
constexpr FieldList<D...> Fields(D... defs) {
  return {{defs}...};
}

template <size_t I, typename D>
constexpr const D& Get(const FieldSlot<I, D>& slot) {
  return slot.def;
}

// The fields of `a`, then those of `b` (records that take over the fields of
// the records they extend).
template <size_t... I, typename... A, size_t... J, typename... B>
constexpr FieldList<A..., B...> Concat(
    const FieldListOf<std::index_sequence<I...>, A...>& a,
    const FieldListOf<std::index_sequence<J...>, B...>& b) {
  return {{Get<I>(a)}..., {Get<J>(b)}...};
}
template <typename A, typename B, typename... Rest>
constexpr auto Concat(const A& a, const B& b, const Rest&... rest) {
  return Concat(Concat(a, b), rest...);
}

// Specialised per record: static constexpr auto kFields = Fields(...)
template <typename T>
struct Schema;

// One entry of a record's field table.
struct Field {
  std::string_view key;
  uint8_t flags;
  const FieldCodec* codec;
  // The member inside the record, given the record's address.
  void* (*member)(void* record);
};

// Reads an object into the record at `record` by its table: unlisted keys are
// skipped, a repeated key is read again (last wins), and the first failure
// stops the read with the key added to its path.
base::Status ReadFields(const JsonValue& v, void* record,
                        std::span<const Field> fields);
// Writes the record at `record` as an object, its fields in table order.
void WriteFields(JsonWriter& w, const void* record,
                 std::span<const Field> fields);

// The member `P` inside a record of type T (P may be a member of a base).
template <typename T, auto P>
void* MemberOf(void* record) {
  return std::addressof(static_cast<T*>(record)->*P);
}

template <typename T, size_t... I>
constexpr std::array<Field, sizeof...(I)> MakeTable(std::index_sequence<I...>) {
  constexpr const auto& defs = Schema<T>::kFields;
  return {Field{Get<I>(defs).key, Get<I>(defs).flags, Get<I>(defs).kCodec,
                &MemberOf<T, Get<I>(defs).member>}...};
}

template <typename T>
inline constexpr auto kTable = MakeTable<T>(
    std::make_index_sequence<decltype(Schema<T>::kFields)::kSize>());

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
  var.template emplace<0>();
  TRY_STATUS(ReadTag(v, tag_key, tag));
  if (size_t i = FindTag(tags, tag)) return ReadVariant(v, var, i);
  return std::unexpected(UnknownTag(unknown_prefix, tag));
}

void WriteEmptyUnion(JsonWriter& w, std::string_view empty_message);

template <typename Variant, size_t I>
void WriteAlt(JsonWriter& w, const Variant& var) {
  Write(w, *std::get_if<I>(&var));
}

template <typename Variant, size_t... I>
constexpr auto MakeAltWriters(std::index_sequence<I...>) {
  using Fn = void (*)(JsonWriter&, const Variant&);
  return std::array<Fn, sizeof...(I)>{&WriteAlt<Variant, I + 1>...};
}

// Writes the filled alternative by its own writer; `empty_message` when none.
template <typename Variant>
void WriteVariant(JsonWriter& w, const Variant& var,
                  std::string_view empty_message) {
  static constexpr auto kWriters = MakeAltWriters<Variant>(
      std::make_index_sequence<std::variant_size_v<Variant> - 1>());
  // Index 0 is the empty state; variant_npos (valueless) wraps to the end.
  const size_t i = var.index() - 1;
  if (i >= kWriters.size()) return WriteEmptyUnion(w, empty_message);
  kWriters[i](w, var);
}

}  // namespace halvorn::clients::rererora::model::internal

// Declares the field table of `T` from a field list (Fields, Concat) and
// defines its Read and Write. Use inside namespace
// halvorn::clients::rererora::model.
#define MODEL_RECORD_LIST(T, ...)                              \
  namespace internal {                                         \
  template <>                                                  \
  struct Schema<T> {                                           \
    static constexpr auto kFields = __VA_ARGS__;               \
  };                                                           \
  }                                                            \
  base::Status Read(const JsonValue& v, T& out) {              \
    return internal::ReadFields(v, &out, internal::kTable<T>); \
  }                                                            \
  void Write(JsonWriter& w, const T& v) {                      \
    internal::WriteFields(w, &v, internal::kTable<T>);         \
  }

// A record of the fields F(...) and O(...) given.
#define MODEL_RECORD(T, ...) MODEL_RECORD_LIST(T, Fields(__VA_ARGS__))

// A table only, for field groups that other records take over in place.
#define MODEL_FIELDS(T, ...)                             \
  namespace internal {                                   \
  template <>                                            \
  struct Schema<T> {                                     \
    static constexpr auto kFields = Fields(__VA_ARGS__); \
  };                                                     \
  }
