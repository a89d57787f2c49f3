/*
 * Converts between JSON objects and records by walking field tables, with codecs that re-enter
 * these loops for nested records. Unions read the object twice: first for its tag, then into the
 * alternative which that tag selects.
 */
#include "halvorn/clients/rererora/model/record_codec.h"

namespace halvorn::clients::rererora::model::internal {

base::Status ReadFields(const JsonValue& v, void* record,
                        std::span<const Field> fields) {
  // Null succeeds without touching the record, so its members keep their earlier values.
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return std::unexpected(TypeError(v, "object"));
  base::Status st;
  v.ForEachMember([&](std::string_view key, JsonValue val) {
    for (const Field& f : fields) {
      if (f.key == key) {
        st = f.codec->read(val, f.member(record));
        break;
      }
    }
    // An unlisted key leaves st at its earlier success, so the walk goes on.
    if (!st) {
      st = std::unexpected(AddPath(std::move(st).error(), key));
      return false;
    }
    return true;
  });
  return st;
}

void WriteFields(JsonWriter& w, const void* record,
                 std::span<const Field> fields) {
  // The accessors take a mutable record; writing only reads through them.
  void* r = const_cast<void*>(record);
  w.BeginObject();
  for (const Field& f : fields) {
    const void* m = f.member(r);
    if ((f.flags & kOmitEmpty) && f.codec->is_empty(m)) continue;
    w.PlainKey(f.key);
    f.codec->write(w, m);
  }
  w.EndObject();
}

base::Status ReadTag(const JsonValue& v, std::string_view key,
                     std::string& tag) {
  // The tag is left as it was; ReadUnion clears it beforehand, so null yields "".
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return std::unexpected(TypeError(v, "object"));
  base::Status st;
  v.ForEachMember([&](std::string_view k, JsonValue val) {
    // The walk continues after a match, so a repeated tag key overwrites the earlier one.
    if (k != key) return true;
    st = Read(val, tag);
    if (!st) st = std::unexpected(AddPath(std::move(st).error(), k));
    return st.has_value();
  });
  return st;
}

base::Error UnknownTag(std::string_view prefix, std::string_view tag) {
  std::string msg(prefix);
  msg += tag;
  return base::Error(std::move(msg), &base::kInvalidArgument);
}

void WriteEmptyUnion(JsonWriter& w, std::string_view empty_message) {
  w.Fail(base::Error(std::string(empty_message), &base::kInvalidArgument));
  // WriteFields has already written the key, so a value must still follow it.
  w.Null();
}

}  // namespace halvorn::clients::rererora::model::internal
