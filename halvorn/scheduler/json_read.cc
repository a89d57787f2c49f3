/*
 * Reads single typed members out of a JSON object: each reader finds its key through Member,
 * reports success without touching the target when there is nothing to read, and checks the type
 * before it assigns, so a failed read leaves the target unchanged too.
 */
#include "halvorn/scheduler/json_read.h"

#include <limits>

namespace halvorn::scheduler::json_read {
namespace {

const base::Json* Member(const base::Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status Mistyped(std::string_view key, std::string_view want) {
  return base::Failf("field \"{}\": want {}", key, want);
}

}  // namespace

base::Status String(const base::Json& j, std::string_view key,
                    std::string& out) {
  const base::Json* v = Member(j, key);
  if (!v) return {};
  if (!v->is_string()) return Mistyped(key, "string");
  out = v->get<std::string>();
  return {};
}

base::Status Int(const base::Json& j, std::string_view key, int64_t& out) {
  const base::Json* v = Member(j, key);
  if (!v) return {};
  // Unsigned values also pass is_number_integer, so they are range-checked first; a plain cast
  // would turn 18446744073709551615 into -1.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() >
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Failf("field \"{}\": integer out of range", key);
    }
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  if (!v->is_number_integer()) return Mistyped(key, "integer");
  out = v->get<int64_t>();
  return {};
}

base::Status Bool(const base::Json& j, std::string_view key, bool& out) {
  const base::Json* v = Member(j, key);
  if (!v) return {};
  if (!v->is_boolean()) return Mistyped(key, "bool");
  out = v->get<bool>();
  return {};
}

}  // namespace halvorn::scheduler::json_read
