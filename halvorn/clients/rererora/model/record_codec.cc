#include "halvorn/clients/rererora/model/record_codec.h"

namespace halvorn::clients::rererora::model::internal {

base::Status ReadTag(const JsonValue& v, std::string_view key,
                     std::string& tag) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return std::unexpected(TypeError(v, "object"));
  base::Status st;
  v.ForEachMember([&](std::string_view k, JsonValue val) {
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

}  // namespace halvorn::clients::rererora::model::internal
